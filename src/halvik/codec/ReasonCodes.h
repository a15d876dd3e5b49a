#pragma once
// The MQTT reason and return codes the node sends, by name. The MQTT 3.x CONNACK
// return codes sit beside the MQTT 5 reason codes; the rest are MQTT 5 codes.

#include <cstdint>

namespace halvik::codec::reason {

inline constexpr uint8_t kSuccess = 0x00;
// MQTT 3.x CONNACK return codes.
inline constexpr uint8_t kRefusedProtocolVersion = 1;
inline constexpr uint8_t kRefusedIdentifier = 2;
inline constexpr uint8_t kBadCredentials311 = 4;
// DISCONNECT from the client: publish the will all the same.
inline constexpr uint8_t kDisconnectWithWill = 0x04;
// The one SUBACK failure code MQTT 3.x knows; MQTT 5 failures start there too.
inline constexpr uint8_t kSubAckFailure = 0x80;
inline constexpr uint8_t kProtocolError = 0x82;
inline constexpr uint8_t kBadCredentials = 0x86;
inline constexpr uint8_t kBadAuthenticationMethod = 0x8C;
inline constexpr uint8_t kTopicFilterInvalid = 0x8F;
inline constexpr uint8_t kPacketIdInUse = 0x91;
inline constexpr uint8_t kPacketIdNotFound = 0x92;
inline constexpr uint8_t kReceiveMaximumExceeded = 0x93;
inline constexpr uint8_t kQuotaExceeded = 0x97;
inline constexpr uint8_t kSharedNotSupported = 0x9E;
inline constexpr uint8_t kWildcardNotSupported = 0xA2;

}  // namespace halvik::codec::reason
