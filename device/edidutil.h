// The EDID choices a module can present to the video source: the id sent on the wire, the
// display name, and the choices offered for single-link and dual-link connections.
#pragma once

#include <cstdint>

enum : int16_t {
    EDID_UNKNOWN = -1,     // a reported id that matches no choice
    EDID_AUTOMATIC = 24,
    EDID_COUNT = 25,
};

class EDIDUtil {
public:
    EDIDUtil() = delete;

    // Lists of EDID indexes; the count comes back through the out-parameter.
    static const uint16_t* getAllEdids(uint32_t* count);
    static const uint16_t* getSingleLinkEdids(uint32_t* count);
    static const uint16_t* getDualLinkEdids(uint32_t* count);
    // Display names by EDID index.
    static const char* const* getNames(uint32_t* count);
    // -1 gives "unknown".
    static const char* getName(int16_t edidIndex);
    static const char* getId(uint16_t edidIndex);
    // An id that matches no choice is printed and thrown as std::invalid_argument.
    static int16_t getFromId(const char* edidId);
};
