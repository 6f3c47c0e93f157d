// A host object (an IDispatch) called by name from the portable core: the
// outgoing direction of dispatch across the component boundary. Windows only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/Dispatch.h"
#include "frame/com/Text.h"

namespace qz::com {

class RemoteObject final : public Dispatch {
 public:
  explicit RemoteObject(IDispatch* target);  // AddRefs
  ~RemoteObject() override;
  RemoteObject(const RemoteObject&) = delete;
  RemoteObject& operator=(const RemoteObject&) = delete;

  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override;
  Value invokeWithModes(std::string_view name, CallKind kind, std::span<Value> args,
                        std::uint32_t byValue) override;
  [[nodiscard]] IDispatch* target() const { return target_; }

 private:
  struct Id {
    std::string name;
    DISPID id;
    bool ex;  // found through IDispatchEx: invoke through InvokeEx
  };
  const Id& lookup(std::string_view name);
  void bytesToVariant(const ByteArray& bytes, VARIANT* out);
  // Frees what an argument holds after the call.
  void release(VARIANT& holder);

  IDispatch* target_;
  std::vector<Id> ids_;
  SAFEARRAY* spareBytes_ = nullptr;  // the byte array of the last call, for the next
};

}  // namespace qz::com
