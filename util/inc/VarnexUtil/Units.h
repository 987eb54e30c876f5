// The toolkit's system of units: time in nanoseconds, length in millimetres.
#ifndef VARNEX_UTIL_UNITS_H
#define VARNEX_UTIL_UNITS_H

namespace Varnex::units {

    // Multiply a number by its unit to store it and divide by the unit to read it back: 3 * us is
    // 3000, and 3000 / us is 3.
    constexpr double nanosecond = 1.0;
    constexpr double ns = nanosecond;
    constexpr double microsecond = 1000.0 * nanosecond;
    constexpr double us = microsecond;
    constexpr double millisecond = 1e6 * nanosecond;
    constexpr double second = 1e9 * nanosecond;

    constexpr double mm = 1.0;
    constexpr double cm = 10.0 * mm;
    constexpr double meter = 1000.0 * mm;

    constexpr double eplus = 1.0;
    constexpr double megavolt = 1.0;
    // With megavolt as 1, volt is 1e-6 and mV comes to 1e-9.
    constexpr double volt = 1e-6 * megavolt;
    constexpr double millivolt = 1e-3 * volt;
    constexpr double mV = millivolt;

    constexpr double degree = 3.14159265358979323846 / 180.0;

}  // namespace Varnex::units

#endif
