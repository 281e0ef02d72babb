/*
 * Turns a connection that opens with a WebSocket upgrade into a WebSocketTransport, and lets a
 * call arriving over it read or switch its reply format. Detect only inspects the bytes;
 * CreateTransport applies the connection rule before building anything, then hands over the
 * settings the constructor normalised. The builtin finds its transport through the calling
 * request's context, so it needs nothing from the factory object.
 */
#include "remoting/transports/WebSocketTransportFactory.h"

#include <memory>

#include "binding/BindingConverter.h"
#include "binding/BindingNativeTypes.h"
#include "remoting/RemotingSerializedFormat.h"
#include "remoting/RemotingServer.h"
#include "remoting/transports/HttpTransportFactory.h"
#include "remoting/transports/WebSocketTransport.h"

namespace Vell {

WebSocketTransportFactory::WebSocketTransportFactory(const WebSocketTransportSettings& settings) : settings_(settings) {
  settings_.basePath = HttpTransportFactory::NormalisePath(settings_.basePath);
}

const std::vector<std::string>& WebSocketTransportFactory::GetProtocols() const {
  // Static because the caller gets a reference, which must outlive the call.
  static const std::vector<std::string> protocols{"http/1.1"};
  return protocols;
}

void WebSocketTransportFactory::RegisterBuiltins(RemotingServer& server) {
  const BindingTypeEntry* formats = RegisterSerializedFormatType(server);
  RemotingFunctionBuilder builder = server.RegisterContextFunction<RemotingResult(const BindingProperty&)>(
      "WebSocketFormat", WebSocketRequest::TypeKey(),
      [formats](RemotingTransportRequest* context, const BindingProperty& format) {
        RemotingResult result;
        // The cast yields null when the call came through another kind of transport, which then
        // gets the 404 below.
        auto* transport =
            context == nullptr ? nullptr : dynamic_cast<WebSocketTransport*>(context->origin.transport);
        if (transport == nullptr) {
          result.SetError("This function in unavailable from this transport");
          result.Http().status = 404;
          return result;
        }
        // An empty argument is a query: it skips the switch and reports the format in force.
        if (!format.IsEmpty()) {
          BindingResult converted;
          const int32_t value = BindingConverter::ToEnum(converted, format, "format", formats);
          if (!converted.Succeeded()) {
            // Returns before SetFormat, so a value that fails conversion leaves the connection's
            // format unchanged.
            result = converted;
            return result;
          }
          transport->SetFormat(static_cast<uint32_t>(value));
          // This very reply goes out in the new format.
          result.FormatOverride() = {1, static_cast<uint32_t>(value)};
        }
        result["format"] = SerializedFormatName(transport->Format());
        return result;
      });
  builder.Argument("format", "Output format to switch to")
      .Description("Controls the console output format")
      .Help("With no arguments, returns the current output format being used. If a format is specified, switches the "
            "console output to that format.")
      .Tags("$builtin", "websocket")
      .ThreadSafe();
  // The argument type is set only on a registration that succeeded; it uses the same enum entry
  // the handler converts with.
  if (!builder.Failed()) {
    builder.Function()->SetArgumentType(0, {Binding::kNativeEnum, Binding::kNativeNone, formats}, true);
  }
}

bool WebSocketTransportFactory::Detect(const uint8_t* bytes, uint32_t count) const {
  return TransportDetection::LooksLikeWebSocket(bytes, count);
}

RemotingTransport* WebSocketTransportFactory::CreateTransport(uint32_t sessionNumber, uint32_t connectionId,
                                                              const std::string& peer,
                                                              RemotingTransport* outerTransport,
                                                              RemotingServer& server) {
  if (!AcceptsConnection(server, connectionId, outerTransport, settings_.secureOnly, settings_.allowInsecureLocal,
                         "RemotingServer: Refusing WebSocket connection because only secured WebSocket connections "
                         "are allowed.")) {
    return nullptr;
  }
  // The unique_ptr frees the transport should Setup throw; release then passes ownership to the
  // caller.
  auto transport = std::make_unique<WebSocketTransport>();
  transport->Setup(settings_, sessionNumber, connectionId, peer, outerTransport, &server);
  return transport.release();
}

}  // namespace Vell
