#pragma once
// The MQTT 3.1 / 3.1.1 / 5.0 wire codec: message types, the per-connection frame
// decoder and the encoder. Pure code over byte spans.

#include "halvik/codec/Encoder.h"
#include "halvik/codec/FrameDecoder.h"
#include "halvik/codec/Messages.h"
#include "halvik/codec/MqttProperties.h"
#include "halvik/codec/TopicRules.h"
#include "halvik/codec/Utf8.h"
