// Kept so existing includes still work: the configuration socket server lives in wireguard/linux/.
#pragma once

#include "wireguard/linux/uapi_server.h"
