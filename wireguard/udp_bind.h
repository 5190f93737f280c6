// Kept so existing includes still work: the Linux UDP bind lives in wireguard/linux/.
#pragma once

#include "wireguard/linux/udp_bind.h"
