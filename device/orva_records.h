// Reply and request payload records of the module protocol: packed, little-endian on the wire.
// Multi-byte fields are byte arrays read and written through OrvaLe, so the host's byte order
// never matters. Offsets count from the first byte after the command letter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// A little-endian integer of sizeof(T) bytes at `at`, whatever the host's byte order.
template <typename T>
T orvaLoadLe(const uint8_t* at) {
    static_assert(std::is_integral<T>::value, "integers only");
    using U = typename std::make_unsigned<T>::type;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<U>(at[i]) << (8 * i));
    return static_cast<T>(v);
}

template <typename T>
void orvaStoreLe(uint8_t* at, T value) {
    static_assert(std::is_integral<T>::value, "integers only");
    using U = typename std::make_unsigned<T>::type;
    const U v = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
struct OrvaLe {
    uint8_t b[sizeof(T)];

    T get() const { return orvaLoadLe<T>(b); }
    void set(T value) { orvaStoreLe<T>(b, value); }
    operator T() const { return get(); }
    OrvaLe& operator=(T value) {
        set(value);
        return *this;
    }
};

#pragma pack(push, 1)

struct _OrvaAnalogSettings {
    uint8_t reserved0;
    int8_t hPosition;
    int8_t vPosition;
    int8_t hPhase;
    int8_t hSize;
    int8_t brightness;
    int8_t contrast;
    int8_t vSize;
    uint8_t reserved8;
};

struct _OrvaStatus {
    uint8_t reserved0[2];
    OrvaLe<uint16_t> firmwareVersion;
    uint8_t pcb;
    uint8_t hwRevision;
    uint8_t reserved6;
    uint8_t txType;           // 1: optical link; anything else: HDMI link (TX replies only)
    OrvaLe<int32_t> boardReconfig;  // negative: booted from factory default
    char serial[20];          // NUL-ended inside the record, but never read past its end
};

struct _OrvaConnectionInfo {
    uint8_t reserved0[2];
    OrvaLe<uint16_t> availableConnections;
    uint8_t reserved4[4];
    OrvaLe<uint16_t> activeConnection;
    uint8_t reserved10[10];
};

struct _OrvaTimingInfo {
    uint8_t linkFlags;  // bit 1: dual link; else bit 0: single link; else none
    OrvaLe<uint16_t> width;
    OrvaLe<uint16_t> height;
    OrvaLe<uint16_t> framePeriod;  // refresh in Hz = 100000 / framePeriod
    OrvaLe<uint16_t> pixelClockMhz;
    char edidId[16];
};

struct _OrvaCustomTiming {
    uint8_t reserved0;
    char subCommand;  // 'C' current, 'Q' query, 'A' store, 'R' remove
    uint8_t slot;
    OrvaLe<int32_t> pixelClock;  // Hz; 0: empty slot or no current timing
    OrvaLe<int16_t> hDisplay;
    OrvaLe<int16_t> hFrontPorch;
    OrvaLe<int16_t> hSyncWidth;
    OrvaLe<int16_t> hBackPorch;
    OrvaLe<int16_t> hTotal;
    OrvaLe<int16_t> vDisplay;
    OrvaLe<int16_t> vFrontPorch;
    OrvaLe<int16_t> vSyncWidth;
    OrvaLe<int16_t> vBackPorch;
    OrvaLe<int16_t> vTotal;
    uint8_t reserved27;
    char vSyncPolarity;  // '+' or '-'
    uint8_t reserved29[6];
};

#pragma pack(pop)

static_assert(sizeof(_OrvaAnalogSettings) == 9, "analog settings record");
static_assert(sizeof(_OrvaStatus) == 32, "status record");
static_assert(sizeof(_OrvaConnectionInfo) == 20, "connection record");
static_assert(sizeof(_OrvaTimingInfo) == 25, "timing record");
static_assert(sizeof(_OrvaCustomTiming) == 35, "custom timing record");
static_assert(offsetof(_OrvaStatus, boardReconfig) == 8 && offsetof(_OrvaStatus, serial) == 12, "status layout");
static_assert(offsetof(_OrvaConnectionInfo, activeConnection) == 8, "connection layout");
static_assert(offsetof(_OrvaTimingInfo, pixelClockMhz) == 7 && offsetof(_OrvaTimingInfo, edidId) == 9, "timing layout");
static_assert(offsetof(_OrvaCustomTiming, vTotal) == 25 && offsetof(_OrvaCustomTiming, vSyncPolarity) == 28,
              "custom timing layout");
