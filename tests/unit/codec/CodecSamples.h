#pragma once
// Valid packets of every type in every version that has it, written out byte by
// byte, with the text form each decodes to.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "halvik/codec/Codec.h"

namespace halvik::codec::samples {

using Bytes = std::vector<uint8_t>;

struct Sample {
    std::string name;
    MqttVersion version;  // the form the packet is read and written in
    Bytes wire;
    std::string text;  // toString() of the decoded message
    Bytes reencoded;   // what the encoder writes, when it differs from `wire`

    Sample(std::string n, MqttVersion v, Bytes w, std::string t, Bytes re = {})
        : name(std::move(n)),
          version(v),
          wire(std::move(w)),
          text(std::move(t)),
          reencoded(std::move(re)) {}
};

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A CONNECT of the given version that puts a decoder into that version's form.
inline Bytes connectFor(MqttVersion v) {
    switch (v) {
        case MqttVersion::MQTT_3_1:
            return {0x10, 0x0F, 0x00, 0x06, 'M',  'Q',  'I',  's', 'd',
                    'p',  0x03, 0x02, 0x00, 0x00, 0x00, 0x01, 'c'};
        case MqttVersion::MQTT_3_1_1:
            return {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x00, 0x00, 0x00};
        case MqttVersion::MQTT_5:
            return {0x10, 0x0D, 0x00, 0x04, 'M',  'Q',  'T', 'T',
                    0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    }
    return {};
}

inline const std::string kNoProps = "MqttProperties[]";

inline std::string connectText(const std::string& version, const std::string& rest) {
    return "ConnectMessage[version=" + version + ", " + rest + "]";
}

// clang-format off
inline const std::vector<Sample>& validSamples() {
    using V = MqttVersion;
    static const std::vector<Sample> kSamples = {
        // ---------------------------------------------------------------- MQTT 3.1
        {"3.1 CONNECT", V::MQTT_3_1,
         {0x10, 0x10,                               // CONNECT, remaining length 16
          0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', // protocol name "MQIsdp"
          0x03,                                     // protocol level 3
          0x02,                                     // flags: clean session
          0x00, 0x3C,                               // keep alive 60 s
          0x00, 0x02, 'c', '1'},                    // client identifier "c1"
         connectText("MQTT_3_1", "cleanSession=true, keepAlive=60, properties=" + kNoProps +
                     ", clientId=c1, willFlag=false, willQos=0, willRetain=false, willProperties=" +
                     kNoProps + ", willTopic=, willPayload=null, usernameFlag=false, username=, "
                     "passwordFlag=false, password=null")},
        {"3.1 CONNECT with will, user name and password", V::MQTT_3_1,
         {0x10, 0x21,                               // CONNECT, remaining length 33
          0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', // protocol name "MQIsdp"
          0x03,                                     // protocol level 3
          0xEE,                                     // flags: user, password, will retain, will QoS 1, will, clean
          0x00, 0x0A,                               // keep alive 10 s
          0x00, 0x02, 'c', '1',                     // client identifier "c1"
          0x00, 0x03, 'w', '/', 't',                // will topic "w/t"
          0x00, 0x03, 'b', 'y', 'e',                // will message "bye"
          0x00, 0x01, 'u',                          // user name "u"
          0x00, 0x02, 'p', 'w'},                    // password "pw"
         connectText("MQTT_3_1", "cleanSession=true, keepAlive=10, properties=" + kNoProps +
                     ", clientId=c1, willFlag=true, willQos=1, willRetain=true, willProperties=" +
                     kNoProps + ", willTopic=w/t, willPayload=<3 bytes>, usernameFlag=true, "
                     "username=u, passwordFlag=true, password=<2 bytes>")},
        {"3.1 CONNACK", V::MQTT_3_1,
         {0x20, 0x02,   // CONNACK, remaining length 2
          0x00,         // acknowledge flags
          0x02},        // return code 2: identifier rejected
         "ConnAckMessage[sessionPresent=false, reasonCode=0x02, properties=" + kNoProps + "]"},
        {"3.1 PUBLISH QoS 0", V::MQTT_3_1,
         {0x30, 0x06,                   // PUBLISH QoS 0, remaining length 6
          0x00, 0x03, 'a', '/', 'b',    // topic "a/b"
          'x'},                         // payload
         "PublishMessage[dup=false, qos=0, retain=false, topic=a/b, packetId=-1, properties=" +
             kNoProps + ", payload=<1 bytes>]"},
        {"3.1 PUBLISH QoS 1 retained", V::MQTT_3_1,
         {0x33, 0x09,                   // PUBLISH QoS 1 RETAIN, remaining length 9
          0x00, 0x03, 'a', '/', 'b',    // topic "a/b"
          0x00, 0x07,                   // packet identifier 7
          'h', 'i'},                    // payload
         "PublishMessage[dup=false, qos=1, retain=true, topic=a/b, packetId=7, properties=" +
             kNoProps + ", payload=<2 bytes>]"},
        {"3.1 PUBACK", V::MQTT_3_1,
         {0x40, 0x02, 0x00, 0x07},      // PUBACK, length 2, packet identifier 7
         "PubAckMessage[type=PUBACK, packetId=7, reasonCode=0x00, properties=" + kNoProps + "]"},
        {"3.1 PUBREC", V::MQTT_3_1,
         {0x50, 0x02, 0x00, 0x07},      // PUBREC, length 2, packet identifier 7
         "PubAckMessage[type=PUBREC, packetId=7, reasonCode=0x00, properties=" + kNoProps + "]"},
        {"3.1 PUBREL", V::MQTT_3_1,
         {0x62, 0x02, 0x00, 0x07},      // PUBREL (flags 0010), length 2, packet identifier 7
         "PubAckMessage[type=PUBREL, packetId=7, reasonCode=0x00, properties=" + kNoProps + "]"},
        {"3.1 PUBREL sent again with DUP", V::MQTT_3_1,
         {0x6A, 0x02, 0x00, 0x07},      // PUBREL with DUP (flags 1010), packet identifier 7
         "PubAckMessage[type=PUBREL, packetId=7, reasonCode=0x00, properties=" + kNoProps + "]",
         {0x62, 0x02, 0x00, 0x07}},     // written without DUP
        {"3.1 PUBCOMP", V::MQTT_3_1,
         {0x70, 0x02, 0x00, 0x07},      // PUBCOMP, length 2, packet identifier 7
         "PubAckMessage[type=PUBCOMP, packetId=7, reasonCode=0x00, properties=" + kNoProps + "]"},
        {"3.1 SUBSCRIBE", V::MQTT_3_1,
         {0x82, 0x08,                   // SUBSCRIBE (flags 0010), remaining length 8
          0x00, 0x0A,                   // packet identifier 10
          0x00, 0x03, 'a', '/', '#',    // filter "a/#"
          0x01},                        // requested QoS 1
         "SubscribeMessage[packetId=10, properties=" + kNoProps +
             ", subscriptions=[Subscription[filter=a/#, qos=1, noLocal=false, "
             "retainAsPublished=false, retainHandling=0]]]"},
        {"3.1 SUBACK", V::MQTT_3_1,
         {0x90, 0x03,                   // SUBACK, remaining length 3
          0x00, 0x0A,                   // packet identifier 10
          0x01},                        // granted QoS 1
         "SubAckMessage[packetId=10, properties=" + kNoProps + ", reasonCodes=[0x01]]"},
        {"3.1 UNSUBSCRIBE", V::MQTT_3_1,
         {0xA2, 0x07,                   // UNSUBSCRIBE (flags 0010), remaining length 7
          0x00, 0x0B,                   // packet identifier 11
          0x00, 0x03, 'a', '/', '#'},   // filter "a/#"
         "UnsubscribeMessage[packetId=11, properties=" + kNoProps + ", filters=[a/#]]"},
        {"3.1 UNSUBACK", V::MQTT_3_1,
         {0xB0, 0x02, 0x00, 0x0B},      // UNSUBACK, length 2, packet identifier 11
         "UnsubAckMessage[packetId=11, properties=" + kNoProps + ", reasonCodes=[]]"},
        {"3.1 PINGREQ", V::MQTT_3_1, {0xC0, 0x00}, "PingReqMessage[]"},
        {"3.1 PINGRESP", V::MQTT_3_1, {0xD0, 0x00}, "PingRespMessage[]"},
        {"3.1 DISCONNECT", V::MQTT_3_1, {0xE0, 0x00},
         "DisconnectMessage[reasonCode=0x00, properties=" + kNoProps + "]"},

        // -------------------------------------------------------------- MQTT 3.1.1
        {"3.1.1 CONNECT with empty client identifier", V::MQTT_3_1_1,
         {0x10, 0x0C,                   // CONNECT, remaining length 12
          0x00, 0x04, 'M', 'Q', 'T', 'T', // protocol name "MQTT"
          0x04,                         // protocol level 4
          0x02,                         // flags: clean session
          0x00, 0x00,                   // keep alive 0
          0x00, 0x00},                  // client identifier ""
         connectText("MQTT_3_1_1", "cleanSession=true, keepAlive=0, properties=" + kNoProps +
                     ", clientId=, willFlag=false, willQos=0, willRetain=false, willProperties=" +
                     kNoProps + ", willTopic=, willPayload=null, usernameFlag=false, username=, "
                     "passwordFlag=false, password=null")},
        {"3.1.1 CONNECT with will and user name", V::MQTT_3_1_1,
         {0x10, 0x1A,                   // CONNECT, remaining length 26
          0x00, 0x04, 'M', 'Q', 'T', 'T', // protocol name "MQTT"
          0x04,                         // protocol level 4
          0x94,                         // flags: user name, will QoS 2, will
          0x00, 0x1E,                   // keep alive 30 s
          0x00, 0x03, 'd', 'e', 'v',    // client identifier "dev"
          0x00, 0x01, 't',              // will topic "t"
          0x00, 0x00,                   // will message (empty)
          0x00, 0x04, 'u', 's', 'e', 'r'}, // user name "user"
         connectText("MQTT_3_1_1", "cleanSession=false, keepAlive=30, properties=" + kNoProps +
                     ", clientId=dev, willFlag=true, willQos=2, willRetain=false, willProperties=" +
                     kNoProps + ", willTopic=t, willPayload=<0 bytes>, usernameFlag=true, "
                     "username=user, passwordFlag=false, password=null")},
        // MQTT 3.1 leaves these bits unused without a will; 3.1.1 and 5 refuse them.
        {"3.1 CONNECT with will bits but will flag clear", V::MQTT_3_1,
         {0x10, 0x0F,                   // CONNECT, remaining length 15
          0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', // protocol name "MQIsdp"
          0x03,                         // protocol level 3
          0x28,                         // flags: will retain, will QoS 1, no will flag
          0x00, 0x05,                   // keep alive 5 s
          0x00, 0x01, 'k'},             // client identifier "k"
         connectText("MQTT_3_1", "cleanSession=false, keepAlive=5, properties=" + kNoProps +
                     ", clientId=k, willFlag=false, willQos=1, willRetain=true, willProperties=" +
                     kNoProps + ", willTopic=, willPayload=null, usernameFlag=false, username=, "
                     "passwordFlag=false, password=null")},
        {"3.1.1 CONNACK session present", V::MQTT_3_1_1,
         {0x20, 0x02,                   // CONNACK, remaining length 2
          0x01,                         // session present
          0x05},                        // return code 5: not authorised
         "ConnAckMessage[sessionPresent=true, reasonCode=0x05, properties=" + kNoProps + "]"},
        {"3.1.1 PUBLISH QoS 0 empty payload", V::MQTT_3_1_1,
         {0x30, 0x03,                   // PUBLISH QoS 0, remaining length 3
          0x00, 0x01, 't'},             // topic "t", no payload
         "PublishMessage[dup=false, qos=0, retain=false, topic=t, packetId=-1, properties=" +
             kNoProps + ", payload=<0 bytes>]"},
        {"3.1.1 PUBLISH QoS 2 DUP", V::MQTT_3_1_1,
         {0x3C, 0x05,                   // PUBLISH DUP QoS 2, remaining length 5
          0x00, 0x01, 't',              // topic "t"
          0x12, 0x34},                  // packet identifier 0x1234
         "PublishMessage[dup=true, qos=2, retain=false, topic=t, packetId=4660, properties=" +
             kNoProps + ", payload=<0 bytes>]"},
        {"3.1.1 PUBLISH multi-byte UTF-8 topic", V::MQTT_3_1_1,
         {0x30, 0x0E,                   // PUBLISH QoS 0, remaining length 14
          0x00, 0x0B,                   // topic length 11
          0xC3, 0xA9, '/',              // U+00E9 "/"
          0xE2, 0x82, 0xAC, '/',        // U+20AC "/"
          0xF0, 0x9D, 0x84, 0x9E,       // U+1D11E
          0x01},                        // payload
         "PublishMessage[dup=false, qos=0, retain=false, topic=\xC3\xA9/\xE2\x82\xAC/\xF0\x9D\x84\x9E, "
         "packetId=-1, properties=" + kNoProps + ", payload=<1 bytes>]"},
        {"3.1.1 PUBLISH two-byte remaining length", V::MQTT_3_1_1,
         cat({0x30, 0xCB, 0x01,         // PUBLISH QoS 0, remaining length 203 (0xCB 0x01)
              0x00, 0x01, 't'},         // topic "t"
             Bytes(200, 0xAB)),         // 200 payload bytes
         "PublishMessage[dup=false, qos=0, retain=false, topic=t, packetId=-1, properties=" +
             kNoProps + ", payload=<200 bytes>]"},
        {"3.1.1 PUBACK", V::MQTT_3_1_1,
         {0x40, 0x02, 0xFF, 0xFF},      // PUBACK, length 2, packet identifier 65535
         "PubAckMessage[type=PUBACK, packetId=65535, reasonCode=0x00, properties=" + kNoProps + "]"},
        {"3.1.1 PUBREC", V::MQTT_3_1_1,
         {0x50, 0x02, 0x00, 0x01},      // PUBREC, length 2, packet identifier 1
         "PubAckMessage[type=PUBREC, packetId=1, reasonCode=0x00, properties=" + kNoProps + "]"},
        {"3.1.1 PUBREL", V::MQTT_3_1_1,
         {0x62, 0x02, 0x00, 0x01},      // PUBREL (flags 0010), length 2, packet identifier 1
         "PubAckMessage[type=PUBREL, packetId=1, reasonCode=0x00, properties=" + kNoProps + "]"},
        {"3.1.1 PUBCOMP", V::MQTT_3_1_1,
         {0x70, 0x02, 0x00, 0x01},      // PUBCOMP, length 2, packet identifier 1
         "PubAckMessage[type=PUBCOMP, packetId=1, reasonCode=0x00, properties=" + kNoProps + "]"},
        {"3.1.1 SUBSCRIBE two filters", V::MQTT_3_1_1,
         {0x82, 0x0C,                   // SUBSCRIBE (flags 0010), remaining length 12
          0x00, 0x01,                   // packet identifier 1
          0x00, 0x01, 'a',              // filter "a"
          0x00,                         // requested QoS 0
          0x00, 0x03, 'b', '/', '+',    // filter "b/+"
          0x02},                        // requested QoS 2
         "SubscribeMessage[packetId=1, properties=" + kNoProps +
             ", subscriptions=[Subscription[filter=a, qos=0, noLocal=false, retainAsPublished=false, "
             "retainHandling=0], Subscription[filter=b/+, qos=2, noLocal=false, "
             "retainAsPublished=false, retainHandling=0]]]"},
        {"3.1.1 SUBACK", V::MQTT_3_1_1,
         {0x90, 0x06,                   // SUBACK, remaining length 6
          0x00, 0x01,                   // packet identifier 1
          0x00, 0x01, 0x02, 0x80},      // granted QoS 0, 1, 2 and failure
         "SubAckMessage[packetId=1, properties=" + kNoProps +
             ", reasonCodes=[0x00, 0x01, 0x02, 0x80]]"},
        {"3.1.1 UNSUBSCRIBE two filters", V::MQTT_3_1_1,
         {0xA2, 0x0A,                   // UNSUBSCRIBE (flags 0010), remaining length 10
          0x00, 0x02,                   // packet identifier 2
          0x00, 0x01, 'a',              // filter "a"
          0x00, 0x03, 'b', '/', '+'},   // filter "b/+"
         "UnsubscribeMessage[packetId=2, properties=" + kNoProps + ", filters=[a, b/+]]"},
        {"3.1.1 UNSUBACK", V::MQTT_3_1_1,
         {0xB0, 0x02, 0x00, 0x02},      // UNSUBACK, length 2, packet identifier 2
         "UnsubAckMessage[packetId=2, properties=" + kNoProps + ", reasonCodes=[]]"},
        {"3.1.1 PINGREQ", V::MQTT_3_1_1, {0xC0, 0x00}, "PingReqMessage[]"},
        {"3.1.1 PINGRESP", V::MQTT_3_1_1, {0xD0, 0x00}, "PingRespMessage[]"},
        {"3.1.1 DISCONNECT", V::MQTT_3_1_1, {0xE0, 0x00},
         "DisconnectMessage[reasonCode=0x00, properties=" + kNoProps + "]"},

        // ---------------------------------------------------------------- MQTT 5
        {"5 CONNECT minimal", V::MQTT_5,
         {0x10, 0x0D,                   // CONNECT, remaining length 13
          0x00, 0x04, 'M', 'Q', 'T', 'T', // protocol name "MQTT"
          0x05,                         // protocol level 5
          0x02,                         // flags: clean start
          0x00, 0x3C,                   // keep alive 60 s
          0x00,                         // property length 0
          0x00, 0x00},                  // client identifier ""
         connectText("MQTT_5", "cleanSession=true, keepAlive=60, properties=" + kNoProps +
                     ", clientId=, willFlag=false, willQos=0, willRetain=false, willProperties=" +
                     kNoProps + ", willTopic=, willPayload=null, usernameFlag=false, username=, "
                     "passwordFlag=false, password=null")},
        {"5 CONNECT with properties, will and password only", V::MQTT_5,
         {0x10, 0x3A,                   // CONNECT, remaining length 58
          0x00, 0x04, 'M', 'Q', 'T', 'T', // protocol name "MQTT"
          0x05,                         // protocol level 5
          0x4E,                         // flags: password, will QoS 1, will, clean start
          0x00, 0x3C,                   // keep alive 60 s
          0x0F,                         // property length 15
          0x11, 0x00, 0x00, 0x0E, 0x10, //   session expiry interval 3600
          0x21, 0x00, 0x14,             //   receive maximum 20
          0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v', // user property (k, v)
          0x00, 0x02, 'c', '5',         // client identifier "c5"
          0x11,                         // will property length 17
          0x18, 0x00, 0x00, 0x00, 0x05, //   will delay interval 5
          0x03, 0x00, 0x04, 't', 'e', 'x', 't', // content type "text"
          0x09, 0x00, 0x02, 0x01, 0x02, //   correlation data 01 02
          0x00, 0x01, 'w',              // will topic "w"
          0x00, 0x01, 'x',              // will payload "x"
          0x00, 0x02, 'p', 'w'},        // password "pw"
         connectText("MQTT_5", "cleanSession=true, keepAlive=60, properties=MqttProperties[0x11=3600, "
                     "0x21=20, 0x26=(k, v)], clientId=c5, willFlag=true, willQos=1, willRetain=false, "
                     "willProperties=MqttProperties[0x18=5, 0x03=text, 0x09=<2 bytes>], willTopic=w, "
                     "willPayload=<1 bytes>, usernameFlag=false, username=, passwordFlag=true, "
                     "password=<2 bytes>")},
        {"5 CONNACK without properties", V::MQTT_5,
         {0x20, 0x03,                   // CONNACK, remaining length 3
          0x00,                         // acknowledge flags
          0x00,                         // reason code success
          0x00},                        // property length 0
         "ConnAckMessage[sessionPresent=false, reasonCode=0x00, properties=" + kNoProps + "]"},
        {"5 CONNACK with properties", V::MQTT_5,
         {0x20, 0x0D,                   // CONNACK, remaining length 13
          0x01,                         // session present
          0x00,                         // reason code success
          0x0A,                         // property length 10
          0x22, 0x00, 0x0A,             //   topic alias maximum 10
          0x12, 0x00, 0x02, 'i', 'd',   //   assigned client identifier "id"
          0x24, 0x01},                  //   maximum QoS 1
         "ConnAckMessage[sessionPresent=true, reasonCode=0x00, properties=MqttProperties[0x22=10, "
         "0x12=id, 0x24=1]]"},
        {"5 CONNACK refused", V::MQTT_5,
         {0x20, 0x03, 0x00,             // CONNACK, remaining length 3, flags
          0x84,                         // reason code: unsupported protocol version
          0x00},                        // property length 0
         "ConnAckMessage[sessionPresent=false, reasonCode=0x84, properties=" + kNoProps + "]"},
        {"5 PUBLISH QoS 0", V::MQTT_5,
         {0x30, 0x08,                   // PUBLISH QoS 0, remaining length 8
          0x00, 0x03, 'a', '/', 'b',    // topic "a/b"
          0x00,                         // property length 0
          'h', 'i'},                    // payload
         "PublishMessage[dup=false, qos=0, retain=false, topic=a/b, packetId=-1, properties=" +
             kNoProps + ", payload=<2 bytes>]"},
        {"5 PUBLISH QoS 1 with every PUBLISH property", V::MQTT_5,
         {0x32, 0x2F,                   // PUBLISH QoS 1, remaining length 47
          0x00, 0x03, 'a', '/', 'b',    // topic "a/b"
          0x00, 0x09,                   // packet identifier 9
          0x25,                         // property length 37
          0x01, 0x01,                   //   payload format indicator 1
          0x02, 0x00, 0x00, 0x00, 0x3C, //   message expiry interval 60
          0x03, 0x00, 0x04, 'j', 's', 'o', 'n', // content type "json"
          0x08, 0x00, 0x01, 'r',        //   response topic "r"
          0x09, 0x00, 0x01, 0xFF,       //   correlation data FF
          0x23, 0x00, 0x03,             //   topic alias 3
          0x0B, 0x81, 0x01,             //   subscription identifier 129
          0x0B, 0x02,                   //   subscription identifier 2
          0x26, 0x00, 0x01, 'a', 0x00, 0x01, 'b', // user property (a, b)
          '{', '}'},                    // payload
         "PublishMessage[dup=false, qos=1, retain=false, topic=a/b, packetId=9, "
         "properties=MqttProperties[0x01=1, 0x02=60, 0x03=json, 0x08=r, 0x09=<1 bytes>, 0x23=3, "
         "0x0B=129, 0x0B=2, 0x26=(a, b)], payload=<2 bytes>]"},
        {"5 PUBLISH empty topic with alias", V::MQTT_5,
         {0x30, 0x07,                   // PUBLISH QoS 0, remaining length 7
          0x00, 0x00,                   // topic "" (the alias stands for it)
          0x03,                         // property length 3
          0x23, 0x00, 0x01,             //   topic alias 1
          'z'},                         // payload
         "PublishMessage[dup=false, qos=0, retain=false, topic=, packetId=-1, "
         "properties=MqttProperties[0x23=1], payload=<1 bytes>]"},
        {"5 PUBACK short form", V::MQTT_5,
         {0x40, 0x02, 0x00, 0x01},      // PUBACK, length 2, packet identifier 1
         "PubAckMessage[type=PUBACK, packetId=1, reasonCode=0x00, properties=" + kNoProps + "]"},
        {"5 PUBACK full form with reason 0", V::MQTT_5,
         {0x40, 0x04,                   // PUBACK, remaining length 4
          0x00, 0x01,                   // packet identifier 1
          0x00,                         // reason code success
          0x00},                        // property length 0
         "PubAckMessage[type=PUBACK, packetId=1, reasonCode=0x00, properties=" + kNoProps + "]",
         {0x40, 0x02, 0x00, 0x01}},     // written in the short form
        {"5 PUBACK reason only", V::MQTT_5,
         {0x40, 0x03,                   // PUBACK, remaining length 3
          0x00, 0x01,                   // packet identifier 1
          0x10},                        // reason code: no matching subscribers
         "PubAckMessage[type=PUBACK, packetId=1, reasonCode=0x10, properties=" + kNoProps + "]"},
        {"5 PUBACK reason with empty properties", V::MQTT_5,
         {0x40, 0x04, 0x00, 0x01,       // PUBACK, remaining length 4, packet identifier 1
          0x97,                         // reason code: quota exceeded
          0x00},                        // property length 0
         "PubAckMessage[type=PUBACK, packetId=1, reasonCode=0x97, properties=" + kNoProps + "]",
         {0x40, 0x03, 0x00, 0x01, 0x97}}, // written without the property length
        {"5 PUBREC with reason string", V::MQTT_5,
         {0x50, 0x09,                   // PUBREC, remaining length 9
          0x00, 0x02,                   // packet identifier 2
          0x80,                         // reason code: unspecified error
          0x05,                         // property length 5
          0x1F, 0x00, 0x02, 'n', 'o'},  //   reason string "no"
         "PubAckMessage[type=PUBREC, packetId=2, reasonCode=0x80, properties=MqttProperties[0x1F=no]]"},
        {"5 PUBREL", V::MQTT_5,
         {0x62, 0x02, 0x00, 0x02},      // PUBREL (flags 0010), length 2, packet identifier 2
         "PubAckMessage[type=PUBREL, packetId=2, reasonCode=0x00, properties=" + kNoProps + "]"},
        {"5 PUBREL packet identifier not found", V::MQTT_5,
         {0x62, 0x03, 0x00, 0x02,       // PUBREL, remaining length 3, packet identifier 2
          0x92},                        // reason code: packet identifier not found
         "PubAckMessage[type=PUBREL, packetId=2, reasonCode=0x92, properties=" + kNoProps + "]"},
        {"5 PUBCOMP with user property", V::MQTT_5,
         {0x70, 0x0B,                   // PUBCOMP, remaining length 11
          0x00, 0x03,                   // packet identifier 3
          0x00,                         // reason code success
          0x07,                         // property length 7
          0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v'}, // user property (k, v)
         "PubAckMessage[type=PUBCOMP, packetId=3, reasonCode=0x00, "
         "properties=MqttProperties[0x26=(k, v)]]"},
        {"5 SUBSCRIBE with options", V::MQTT_5,
         {0x82, 0x18,                   // SUBSCRIBE (flags 0010), remaining length 24
          0x00, 0x05,                   // packet identifier 5
          0x02,                         // property length 2
          0x0B, 0x07,                   //   subscription identifier 7
          0x00, 0x03, 'a', '/', 'b',    // filter "a/b"
          0x2D,                         // options: retain handling 2, RAP, no local, QoS 1
          0x00, 0x0A, '$', 's', 'h', 'a', 'r', 'e', '/', 'g', '/', 'c', // "$share/g/c"
          0x00},                        // options: QoS 0
         "SubscribeMessage[packetId=5, properties=MqttProperties[0x0B=7], subscriptions=["
         "Subscription[filter=a/b, qos=1, noLocal=true, retainAsPublished=true, retainHandling=2], "
         "Subscription[filter=$share/g/c, qos=0, noLocal=false, retainAsPublished=false, "
         "retainHandling=0]]]"},
        {"5 SUBACK with reason string", V::MQTT_5,
         {0x90, 0x0B,                   // SUBACK, remaining length 11
          0x00, 0x05,                   // packet identifier 5
          0x05,                         // property length 5
          0x1F, 0x00, 0x02, 'o', 'k',   //   reason string "ok"
          0x01, 0x00, 0x91},            // granted QoS 1, QoS 0, packet identifier in use
         "SubAckMessage[packetId=5, properties=MqttProperties[0x1F=ok], "
         "reasonCodes=[0x01, 0x00, 0x91]]"},
        {"5 SUBACK", V::MQTT_5,
         {0x90, 0x04, 0x00, 0x05,       // SUBACK, length 4, packet identifier 5
          0x00,                         // property length 0
          0x02},                        // granted QoS 2
         "SubAckMessage[packetId=5, properties=" + kNoProps + ", reasonCodes=[0x02]]"},
        {"5 UNSUBSCRIBE", V::MQTT_5,
         {0xA2, 0x19,                   // UNSUBSCRIBE (flags 0010), remaining length 25
          0x00, 0x06,                   // packet identifier 6
          0x07,                         // property length 7
          0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v', // user property (k, v)
          0x00, 0x01, 'a',              // filter "a"
          0x00, 0x0A, '$', 's', 'h', 'a', 'r', 'e', '/', 'g', '/', 'b'}, // "$share/g/b"
         "UnsubscribeMessage[packetId=6, properties=MqttProperties[0x26=(k, v)], "
         "filters=[a, $share/g/b]]"},
        {"5 UNSUBACK", V::MQTT_5,
         {0xB0, 0x06,                   // UNSUBACK, remaining length 6
          0x00, 0x06,                   // packet identifier 6
          0x00,                         // property length 0
          0x00, 0x00, 0x11},            // success, success, no subscription existed
         "UnsubAckMessage[packetId=6, properties=" + kNoProps +
             ", reasonCodes=[0x00, 0x00, 0x11]]"},
        {"5 UNSUBACK with reason string", V::MQTT_5,
         {0xB0, 0x08,                   // UNSUBACK, remaining length 8
          0x00, 0x06,                   // packet identifier 6
          0x04,                         // property length 4
          0x1F, 0x00, 0x01, '!',        //   reason string "!"
          0x87},                        // not authorized
         "UnsubAckMessage[packetId=6, properties=MqttProperties[0x1F=!], reasonCodes=[0x87]]"},
        {"5 PINGREQ", V::MQTT_5, {0xC0, 0x00}, "PingReqMessage[]"},
        {"5 PINGRESP", V::MQTT_5, {0xD0, 0x00}, "PingRespMessage[]"},
        {"5 DISCONNECT short form", V::MQTT_5, {0xE0, 0x00},
         "DisconnectMessage[reasonCode=0x00, properties=" + kNoProps + "]"},
        {"5 DISCONNECT full form with reason 0", V::MQTT_5,
         {0xE0, 0x02, 0x00, 0x00},      // DISCONNECT, length 2, normal, property length 0
         "DisconnectMessage[reasonCode=0x00, properties=" + kNoProps + "]",
         {0xE0, 0x00}},                 // written in the short form
        {"5 DISCONNECT reason only", V::MQTT_5,
         {0xE0, 0x01, 0x04},            // DISCONNECT, length 1, disconnect with will message
         "DisconnectMessage[reasonCode=0x04, properties=" + kNoProps + "]"},
        {"5 DISCONNECT with properties", V::MQTT_5,
         {0xE0, 0x0D,                   // DISCONNECT, remaining length 13
          0x8E,                         // reason code: session taken over
          0x0B,                         // property length 11
          0x11, 0x00, 0x00, 0x00, 0x00, //   session expiry interval 0
          0x1F, 0x00, 0x03, 'b', 'y', 'e'}, // reason string "bye"
         "DisconnectMessage[reasonCode=0x8E, properties=MqttProperties[0x11=0, 0x1F=bye]]"},
        {"5 AUTH short form", V::MQTT_5, {0xF0, 0x00},
         "AuthMessage[reasonCode=0x00, properties=" + kNoProps + "]"},
        {"5 AUTH continue", V::MQTT_5,
         {0xF0, 0x0F,                   // AUTH, remaining length 15
          0x18,                         // reason code: continue authentication
          0x0D,                         // property length 13
          0x15, 0x00, 0x05, 'S', 'C', 'R', 'A', 'M', // authentication method "SCRAM"
          0x16, 0x00, 0x02, 0xAA, 0xBB}, //  authentication data AA BB
         "AuthMessage[reasonCode=0x18, properties=MqttProperties[0x15=SCRAM, 0x16=<2 bytes>]]"},
        {"5 AUTH reason only", V::MQTT_5,
         {0xF0, 0x01, 0x19},            // AUTH, length 1, re-authenticate
         "AuthMessage[reasonCode=0x19, properties=" + kNoProps + "]",
         {0xF0, 0x02, 0x19, 0x00}},     // written with a property length
    };
    return kSamples;
}
// clang-format on

}  // namespace halvik::codec::samples
