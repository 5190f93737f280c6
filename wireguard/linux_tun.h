// Kept so existing includes still work: the Linux TUN adapter lives in wireguard/linux/.
#pragma once

#include "wireguard/linux/tun.h"
