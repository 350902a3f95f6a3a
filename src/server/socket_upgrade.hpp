#pragma once
// The handler of GET and HEAD /socket (declared with the handshake rules it applies).
#include "server/socket_handshake.hpp"
