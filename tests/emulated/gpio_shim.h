/* The two calls the GPIO preload library makes on an emulated chip's node, besides the kernel's own. */
#pragma once

#include <linux/ioctl.h>

/* Binds this connection to the line request the handler numbered (an int). */
#define EMULATED_GPIO_BIND _IOW(0xB4, 0xE0, int)
/* The program closed the request's descriptor: its lines are free. */
#define EMULATED_GPIO_RELEASE _IO(0xB4, 0xE1)
