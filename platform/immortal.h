#pragma once
// Process-wide objects that are created on first use and never destroyed, so a
// thread that still runs while the process exits never meets a destroyed object.
#include <new>

template <class T>
T& immortal() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = ::new (storage) T();
    return *object;
}
