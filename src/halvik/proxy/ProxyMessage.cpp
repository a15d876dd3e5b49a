/*
 * Renders the message as text by passing each optional field through toText into a TextForm, which
 * is moved from at the end.
 */
#include "halvik/proxy/ProxyMessage.h"

#include "halvik/util/Values.h"

namespace halvik {

std::string ProxyMessage::toString() const {
    TextForm form("ProxyMessage");
    form.field("sourceAddress", toText(sourceAddress_))
        .field("destinationAddress", toText(destinationAddress_))
        .field("ssl", toText(ssl_))
        .field("sslCn", toText(sslCn_))
        .field("sslVersion", toText(sslVersion_));
    return std::move(form).str();
}

}  // namespace halvik
