// Our declaration of the one platform call of the hardware I/O library that the real board backend makes,
// so CI can compile that backend on machines without the library. Declarations only; never linked.
#pragma once

// The platform kinds are only ever compared by number.
typedef enum mraa_platform_kind_ {} mraa_platform_t;

extern "C" {
// The platform the program runs on.
mraa_platform_t mraa_get_platform_type(void);
}
