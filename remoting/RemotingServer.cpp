#include "remoting/RemotingServer.h"

#include "base/StringUtils.h"

namespace Vell {

size_t RemotingFunctionKeyHash::operator()(const BindingFunctionEntry* function) const {
  const auto address = reinterpret_cast<uintptr_t>(function);
  uint32_t hash = 0x811c9dc5u;
  for (size_t i = 0; i < 4; ++i) {
    hash ^= static_cast<uint8_t>(address >> (8 * i));
    hash *= 16777619u;
  }
  return hash;
}

const BindingTypeKey& RemotingContextTypeKey() {
  static const BindingTypeKey key(BindingRegistry::kContextTypeId);
  return key;
}

RemotingServer::RemotingServer() = default;

// The entries' handlers go before the registry's function entries they point at.
RemotingServer::~RemotingServer() = default;

std::string RemotingServer::MakeRouteKey(uint32_t method, const char* url) {
  // The method in lower case; the loop below capitalises its first letter like every
  // other word's.
  std::string text = Text::ToLower(HttpMethodName(method));
  if (!text.empty()) text += '/';
  text += url == nullptr ? "" : url;

  std::string key;
  bool capitalise = true;
  for (char c : text) {
    switch (c) {
      case '!':
      case '+':
      case '-':
      case '.':
      case '/':
      case '_':
        capitalise = true;
        break;
      case '{':
        key += "By";
        capitalise = true;
        break;
      case '}':
        break;
      default:
        if (capitalise && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        key += c;
        capitalise = false;
        break;
    }
  }
  return key;
}

RemotingFunctionEntry* RemotingServer::FindFunctionEntry(const BindingFunctionEntry* function) const {
  std::lock_guard<std::mutex> hold(functionMutex_);
  auto found = functionEntries_.find(function);
  return found == functionEntries_.end() ? nullptr : found->second.get();
}

RemotingFunctionEntry* RemotingServer::CreateFunctionEntry(BindingFunctionEntry* function) {
  auto entry = std::make_unique<RemotingFunctionEntry>(function);
  entry->argumentLocations.assign(function->arguments.size(), kArgumentNotDeclared);
  RemotingFunctionEntry* created = entry.get();
  std::lock_guard<std::mutex> hold(functionMutex_);
  functionEntries_[function] = std::move(entry);
  ++functionEntryVersion_;
  return created;
}

uint32_t RemotingServer::FunctionEntryVersion() const {
  std::lock_guard<std::mutex> hold(functionMutex_);
  return functionEntryVersion_;
}

void RemotingServer::MarkFunctionsChanged() {
  BindingRegistry::MarkFunctionsChanged();
  std::lock_guard<std::mutex> hold(functionMutex_);
  ++functionEntryVersion_;
}

void RemotingServer::FunctionEntryRemoved(const BindingFunctionEntry* function) {
  std::unique_ptr<RemotingFunctionEntry> removed;  // its handler is outside code: freed unlocked
  std::lock_guard<std::mutex> hold(functionMutex_);
  auto found = functionEntries_.find(function);
  if (found == functionEntries_.end()) return;
  removed = std::move(found->second);
  functionEntries_.erase(found);
  ++functionEntryVersion_;
}

RemotingResult RemotingServer::InvokeFunction(BindingFunctionEntry* function, RemotingTransportRequest* context,
                                              uint32_t contextType, void* arguments, uint32_t connectionId) {
  RemotingResult result;
  RemotingFunctionEntry* entry = FindFunctionEntry(function);
  if (entry != nullptr && entry->handler != nullptr) {
    const uint32_t accepted = entry->handler->ContextTypeKey().Id();
    const bool passContext = accepted == contextType || accepted == kGenericContextTypeId;
    entry->handler->Invoke(result, passContext ? context : nullptr, arguments, connectionId);
  } else if (function != nullptr) {
    result = function->Invoke(arguments, connectionId);
  }
  return result;
}

}  // namespace Vell
