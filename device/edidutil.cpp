/*
 * Keeps the EDID choices as two tables indexed by EDID index: the id sent on the wire and its
 * display name. It also keeps index lists for all, single-link and dual-link connections, each
 * handed out with its length. getFromId maps a wire id back to its index by string comparison.
 */
#include "device/edidutil.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// Each id is "width x height,refresh" with no spaces; the last entry, index 24, is EDID_AUTOMATIC.
constexpr const char* kIds[EDID_COUNT] = {
    "640x480,60",   "800x600,60",   "1024x768,60",  "1200x1600,60", "1600x1200,60",
    "1280x1024,60", "1536x2048,30", "1920x1200,60", "1920x1080,60", "1152x864,60",
    "1280x720,60",  "1280x800,60",  "1280x960,60",  "1400x1050,60", "1440x900,60",
    "1600x900,60",  "1680x1050,60", "2048x2560,25", "2048x2048,30", "2560x1600,30",
    "2560x1600,60", "2560x1440,60", "2560x1440,30", "3840x2160,30", "automatic",
};

// Same order as kIds, so getName and getId agree on an index.
constexpr const char* kNames[EDID_COUNT] = {
    "640x480 60Hz",   "800x600 60Hz",   "1024x768 60Hz",  "1200x1600 60Hz", "1600x1200 60Hz",
    "1280x1024 60Hz", "1536x2048 30Hz", "1920x1200 60Hz", "1920x1080 60Hz", "1152x864 60Hz",
    "1280x720 60Hz",  "1280x800 60Hz",  "1280x960 60Hz",  "1400x1050 60Hz", "1440x900 60Hz",
    "1600x900 60Hz",  "1680x1050 60Hz", "2048x2560 25Hz", "2048x2048 30Hz", "2560x1600 30Hz",
    "2560x1600 60Hz", "2560x1440 60Hz", "2560x1440 30Hz", "3840x2160 30Hz", "automatic",
};

constexpr uint16_t kAll[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
// 1680x1050 fits only a single link; the large modes need a dual link.
constexpr uint16_t kSingleLink[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 24};
// Both link lists keep 24, automatic. kSingleLink has 18 entries and kDualLink has 24.
constexpr uint16_t kDualLink[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24};

// N comes from the array type, so the count always matches the list, for example 18 for
// kSingleLink.
template <size_t N>
const uint16_t* handOut(const uint16_t (&list)[N], uint32_t* count) {
    *count = N;
    return list;
}

}  // namespace

const uint16_t* EDIDUtil::getAllEdids(uint32_t* count) { return handOut(kAll, count); }

const uint16_t* EDIDUtil::getSingleLinkEdids(uint32_t* count) { return handOut(kSingleLink, count); }

const uint16_t* EDIDUtil::getDualLinkEdids(uint32_t* count) { return handOut(kDualLink, count); }

const char* const* EDIDUtil::getNames(uint32_t* count) {
    *count = EDID_COUNT;
    return kNames;
}

const char* EDIDUtil::getName(int16_t edidIndex) {
    // Any value other than -1 indexes kNames directly, so it must lie in 0..24.
    return edidIndex == EDID_UNKNOWN ? "unknown" : kNames[edidIndex];
}

const char* EDIDUtil::getId(uint16_t edidIndex) { return kIds[edidIndex]; }

int16_t EDIDUtil::getFromId(const char* edidId) {
    // Automatic is checked first, so the loop only covers 0..23; for example, "1920x1080,60"
    // returns 8.
    if (strcmp(edidId, kIds[EDID_AUTOMATIC]) == 0) return EDID_AUTOMATIC;
    for (int16_t i = 0; i < EDID_AUTOMATIC; ++i) {
        if (strcmp(edidId, kIds[i]) == 0) return i;
    }
    char message[256];
    // snprintf truncates to the buffer, so an id of any length still yields a terminated message.
    snprintf(message, sizeof message, "Invalid argument passed to EDIDUtil::getFromId: '%s'\n", edidId);
    // The module's text goes out as data, never as a format.
    fputs(message, stdout);
    // The exception carries the same text as the printed line, newline included.
    throw std::invalid_argument(message);
}
