#pragma once
// MQTT encoder: appends one whole packet, in the form of the connection's
// version, to a caller's buffer. Stateless; safe to call from any thread.
//
// - The remaining length is computed here.
// - Reason codes and property lists are written for MQTT 5 only; property sets
//   given for MQTT 3.x are ignored.
// - An MQTT 5 PUBACK/PUBREC/PUBREL/PUBCOMP with reason 0 and no properties takes
//   the short form (packet identifier only); with another reason and no
//   properties it ends after the reason code. DISCONNECT follows the same rule;
//   AUTH is empty for reason 0 without properties, else carries both fields.
// - A CONNECT is written in the form of its own `version`.
//
// A message that cannot be written (a string over 65535 bytes, a packet
// identifier outside 0..65535, QoS above 2, a property whose value does not fit
// its identifier, more than 268435455 bytes, AUTH before MQTT 5) appends
// nothing and returns false.

#include <cstdint>
#include <vector>

#include "halvik/codec/Messages.h"

namespace halvik::codec {

bool encode(const MqttMessage& m, MqttVersion v, std::vector<uint8_t>& out);

bool encode(const ConnectMessage& m, MqttVersion v, std::vector<uint8_t>& out);
bool encode(const ConnAckMessage& m, MqttVersion v, std::vector<uint8_t>& out);
bool encode(const PublishMessage& m, MqttVersion v, std::vector<uint8_t>& out);
bool encode(const PubAckMessage& m, MqttVersion v, std::vector<uint8_t>& out);
bool encode(const SubscribeMessage& m, MqttVersion v, std::vector<uint8_t>& out);
bool encode(const SubAckMessage& m, MqttVersion v, std::vector<uint8_t>& out);
bool encode(const UnsubscribeMessage& m, MqttVersion v, std::vector<uint8_t>& out);
bool encode(const UnsubAckMessage& m, MqttVersion v, std::vector<uint8_t>& out);
bool encode(const PingReqMessage& m, MqttVersion v, std::vector<uint8_t>& out);
bool encode(const PingRespMessage& m, MqttVersion v, std::vector<uint8_t>& out);
bool encode(const DisconnectMessage& m, MqttVersion v, std::vector<uint8_t>& out);
bool encode(const AuthMessage& m, MqttVersion v, std::vector<uint8_t>& out);

}  // namespace halvik::codec
