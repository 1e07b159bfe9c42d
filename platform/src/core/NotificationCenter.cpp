/*
 * Delivers named notifications synchronously, on the posting thread and in registration order. The
 * center holds its observers weakly, so an observation lasts only while the caller keeps the
 * pointer it got from addObserver. Expired entries are swept out by a later post or removal.
 */
#include "platform/core/NotificationCenter.h"

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

std::shared_ptr<NotificationObservation> NotificationCenter::addObserver(
    std::string name, std::function<void(const Notification&)> handler) {
  auto obs = std::make_shared<NotificationObservation>();
  obs->m_name = std::move(name);
  obs->m_handler = std::move(handler);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_observers.push_back(obs);
  return obs;
}

void NotificationCenter::removeObserver(const std::shared_ptr<NotificationObservation>& observation) {
  if (!observation) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Lets a post that has already collected its targets skip this one if its turn has not come.
  observation->m_removed = true;
  m_observers.erase(std::remove_if(m_observers.begin(), m_observers.end(),
                                   [&](const auto& w) {
                                     auto s = w.lock();
                                     return !s || s == observation;
                                   }),
                    m_observers.end());
}

void NotificationCenter::post(const std::string& name, nlohmann::json userInfo) {
  // Strong copies taken under the lock let the handlers run without it, so a handler may add,
  // remove or post without deadlock.
  std::vector<std::shared_ptr<NotificationObservation>> targets;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observers.erase(std::remove_if(m_observers.begin(), m_observers.end(),
                                     [](const auto& w) { return w.expired(); }),
                      m_observers.end());
    for (const auto& w : m_observers)
      if (auto s = w.lock(); s && s->m_name == name) targets.push_back(s);
  }
  Notification n{name, std::move(userInfo)};
  for (const auto& obs : targets)
    if (!obs->m_removed && obs->m_handler) obs->m_handler(n);
}

}  // namespace platform
