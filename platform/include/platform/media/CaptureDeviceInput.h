// A session input: a capture device feeding a capture session.
//
//   auto input = platform::CaptureDeviceInput::deviceInputWithDevice_error(camera);
//   if (!input.ok()) log(input.error().description);   // no device, not allowed, gone
//   else if (session->canAddInput(input.value())) session->addInput(input.value());
//
// Making an input checks that the device is there and that its kind may be used (permission
// authorised or not yet asked); it does not start the device.
// Threading: any thread.
#pragma once

#include <memory>

#include "platform/core/Error.h"
#include "platform/media/CaptureDevice.h"

namespace platform {

class CaptureInput {
 public:
  virtual ~CaptureInput() = default;
  CaptureInput(const CaptureInput&) = delete;
  CaptureInput& operator=(const CaptureInput&) = delete;

 protected:
  CaptureInput() = default;
};

class CaptureDeviceInput final : public CaptureInput {
 public:
  static Result<std::shared_ptr<CaptureDeviceInput>> deviceInputWithDevice_error(
      const std::shared_ptr<CaptureDevice>& device);
  const std::shared_ptr<CaptureDevice>& device() const { return m_device; }

 private:
  explicit CaptureDeviceInput(std::shared_ptr<CaptureDevice> device) : m_device(std::move(device)) {}
  std::shared_ptr<CaptureDevice> m_device;
};

}  // namespace platform
