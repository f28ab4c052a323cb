#include "core/mmcss.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Mmcss, NoSchedulerSoARegistrationIsOnlyCleared) {
    const AvrtApi& api = avrtApi();
    EXPECT_EQ(api.module, nullptr);
    EXPECT_EQ(api.setCharacteristics, nullptr);
    EXPECT_EQ(api.revertCharacteristics, nullptr);
    EXPECT_EQ(&avrtApi(), &api);  // built once

    int token = 0;
    std::thread([&] {
        mmcssTaskHandle.handle = &token;
        revertThreadMmcss();
        EXPECT_EQ(mmcssTaskHandle.handle, nullptr);
        mmcssTaskHandle.handle = &token;  // cleared again when the thread ends, without a call
    }).join();
    std::thread([] { EXPECT_EQ(mmcssTaskHandle.handle, nullptr); }).join();
}

}  // namespace
