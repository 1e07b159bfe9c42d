// A notification centre: observers of a name are called, in the posting thread, when it is posted.
// An observation lasts while its handle is held; dropping the handle removes it.
//
//   m_keyboardShown = platform::NotificationCenter::defaultCenter().addObserver(
//       platform::kKeyboardDidShowNotification, [weak](const platform::Notification& n) { ... });
//
// Threading: any thread; observers run on the thread that posts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

struct Notification {
  std::string name;
  nlohmann::json userInfo;  // an object, or null
};

class NotificationObservation;

class NotificationCenter {
 public:
  static NotificationCenter& defaultCenter();

  [[nodiscard]] std::shared_ptr<NotificationObservation> addObserver(
      std::string name, std::function<void(const Notification&)> handler);
  void removeObserver(const std::shared_ptr<NotificationObservation>& observation);
  void post(const std::string& name, nlohmann::json userInfo = nullptr);

 private:
  std::mutex m_mutex;
  std::vector<std::weak_ptr<NotificationObservation>> m_observers;
};

class NotificationObservation {
 public:
  const std::string& name() const { return m_name; }

 private:
  friend class NotificationCenter;
  std::string m_name;
  std::function<void(const Notification&)> m_handler;
  bool m_removed = false;
};

// Names posted by the platform.
inline constexpr const char* kKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
inline constexpr const char* kKeyboardDidShowNotification = "UIKeyboardDidShowNotification";
inline constexpr const char* kKeyboardWillHideNotification = "UIKeyboardWillHideNotification";
inline constexpr const char* kKeyboardDidHideNotification = "UIKeyboardDidHideNotification";
inline constexpr const char* kKeyboardAnimationDurationUserInfoKey = "UIKeyboardAnimationDurationUserInfoKey";
inline constexpr const char* kKeyboardFrameEndUserInfoKey = "UIKeyboardFrameEndUserInfoKey";

}  // namespace platform
