// The page interface of the setup page component (kSetupPageInterface), as
// the component lays out its vtable: IDispatch's seven methods, then
// SetDevPageAll with its three objects by reference and a 32-bit result.
// Windows only.
#pragma once

#include "frame/com/Text.h"

namespace qz::com {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM interfaces have none by design

struct ISetupPage : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE SetDevPageAll(IDispatch** savObj, IDispatch** datObj,
                                                  IDispatch** parentDevice, LONG* result) = 0;
};

#pragma GCC diagnostic pop

}  // namespace qz::com
