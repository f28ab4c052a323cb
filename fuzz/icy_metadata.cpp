// ICY metadata cut out of a radio body: the interval the server announced
// (first two bytes, 1 to 65536), then the body in pieces of any size; and the
// StreamTitle reader on the text itself.
#include <vector>

#include "fuzz/fuzz.h"
#include "net/radio/radio_probe.h"

// The body is used twice: whole by the title reader, then in pieces by a single RadioStream that
// startIcy has prepared with the interval. Because the same stream object takes every piece, a cut
// may fall inside audio or inside a metadata block.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // Adding 1 rules out an interval of 0, and int32_t has room for the top value 65536.
    const int32_t interval = 1 + in.u16();
    fuzz::Steps steps(in.byte());
    const std::string body = in.rest();
    (void)parseStreamTitle(body);

    RadioStream radio;
    RadioStreamProbe::startIcy(radio, interval);
    std::vector<uint8_t> audio;
    size_t at = 0;
    while (at < body.size()) {
        // The loop relies on a piece being at least 1 byte and at most what is left.
        const size_t n = steps.next(body.size() - at);
        radio.deinterleaveIcy(reinterpret_cast<const uint8_t*>(body.data()) + at, n, audio);
        at += n;
    }
    fuzz::require(audio.size() <= body.size(), "no audio byte is made up");
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    // A length byte counts units of 16 bytes, so the text is padded with zeros to a full unit: 28
    // characters become 32 and the byte is 2.
    const auto block = [](const std::string& text) {
        std::string padded = text;
        padded.resize((text.size() + 15) / 16 * 16, '\0');
        return std::string(1, static_cast<char>(padded.size() / 16)) + padded;
    };
    const std::string audio16(16, '\x55');
    // 0x000F plus 1 gives 16, the length of audio16, so each block sits exactly where metadata is
    // due.
    const std::string interval16("\0\x0F", 2);
    seeds.add("titles", interval16 + std::string(1, '\0') + audio16 + block("StreamTitle='Artist - Song';") + audio16 +
                            std::string(1, '\0') + audio16 + block("StreamTitle='It's ok';StreamUrl='x';") + audio16);
    seeds.add("bytewise", interval16 + std::string(1, '\1') + audio16 + block("StreamTitle='A';") + audio16);
    std::string junk = interval16 + std::string(1, '\x05');
    for (int i = 0; i < 4; ++i) junk += audio16 + block(std::string(32, '\x90'));
    seeds.add("junk-blocks", junk + audio16);
    seeds.add("no-quote-end", interval16 + std::string(1, '\0') + audio16 + block("StreamTitle='open"));
}
