/*
 * Builds view trees from JSON interface files and wires them to an owner. load reads and parses
 * the resource, and loadJson then builds all views, connects the outlets named on them, applies
 * the connections list and finally wakes the views. One Loader carries the id table and the
 * creation order through these steps. The order matters, since outlets and connections look up
 * views by id and so need the whole tree to exist. The first error ends the load and no views are
 * returned.
 */
#include "platform/ui/InterfaceFile.h"

#include <map>

#include "platform/storage/Bundle.h"
#include "platform/ui/ActivityIndicatorView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Control.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextField.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace platform {

namespace {

// A function-local static is built on first use, so registerViewClass also works when it is called
// during the static initialisation of another file.
std::map<std::string, InterfaceFile::ViewFactory>& registry() {
  static std::map<std::string, InterfaceFile::ViewFactory> r = {
      {"View", [] { return View::create(); }},
      {"Control", [] { return Control::create(); }},
      {"Label", [] { return Label::create(); }},
      {"Button", [] { return Button::create(); }},
      {"SystemButton", [] { return Button::create(Rect{}, ButtonType::System); }},
      {"ImageView", [] { return ImageView::create(); }},
      {"TextView", [] { return TextView::create(); }},
      {"TextField", [] { return TextField::create(); }},
      {"ActivityIndicatorView", [] { return ActivityIndicatorView::create(); }},
  };
  return r;
}

// Loading errors made here share one domain and code, so only the text tells them apart.
Error fileError(const std::string& what) { return Error::make(kCocoaErrorDomain, 3840, what); }

// Names must match exactly, including case. An unknown name gives an empty result, which connect
// turns into an error.
std::optional<ControlEvent> eventNamed(const std::string& name) {
  static const std::map<std::string, ControlEvent> events = {
      {"touchDown", ControlEvent::TouchDown},           {"touchUpInside", ControlEvent::TouchUpInside},
      {"touchUpOutside", ControlEvent::TouchUpOutside}, {"touchCancel", ControlEvent::TouchCancel},
      {"valueChanged", ControlEvent::ValueChanged},     {"touchDragInside", ControlEvent::TouchDragInside},
      {"touchDragOutside", ControlEvent::TouchDragOutside}};
  auto it = events.find(name);
  if (it == events.end()) return std::nullopt;
  return it->second;
}

// The working state of a single load. It holds the owner by reference, so it must not outlive the
// call that was given the owner.
struct Loader {
  const InterfaceOwner& owner;
  std::map<std::string, std::shared_ptr<View>> ids;
  std::vector<std::shared_ptr<View>> all;  // parents before children

  // A controller takes precedence, and the view is asked only when there is none. With neither,
  // the result is false and the callers report an unknown outlet.
  bool connectOwnerOutlet(const std::string& name, const std::shared_ptr<View>& v) {
    if (owner.controller) return owner.controller->setOutlet(name, v);
    if (owner.view) return owner.view->setOutlet(name, v);
    return false;
  }

  // Works depth first: create the view, register it, set its properties, then build and attach its
  // children. Any error below comes straight back up through the recursion.
  Result<std::shared_ptr<View>> build(const Json& node) {
    if (!node.is_object()) return fileError("A view must be an object");
    auto cls = node.find("class");
    if (cls == node.end() || !cls->is_string()) return fileError("A view has no class");
    auto v = InterfaceFile::makeView(cls->get<std::string>());
    if (!v) return fileError("Unknown view class " + cls->get<std::string>());
    if (auto id = node.find("id"); id != node.end() && id->is_string()) {
      // Ids share one table across all top-level views, so the same id in two separate trees is
      // also a duplicate.
      if (ids.count(id->get<std::string>())) return fileError("Duplicate id " + id->get<std::string>());
      ids[id->get<std::string>()] = v;
    }
    // Added before the recursion into subviews, which is what puts parents ahead of children in
    // the list.
    all.push_back(v);
    if (auto props = node.find("properties"); props != node.end()) {
      if (!props->is_object()) return fileError("properties must be an object");
      // A property the view does not accept fails the load instead of being skipped.
      for (auto it = props->begin(); it != props->end(); ++it)
        if (!v->setValueForKey(it.key(), it.value()))
          return fileError("Bad property " + it.key() + " of " + cls->get<std::string>());
    }
    if (auto subs = node.find("subviews"); subs != node.end()) {
      if (!subs->is_array()) return fileError("subviews must be an array");
      for (const auto& s : *subs) {
        auto child = build(s);
        if (!child.ok()) return child.error();
        v->addSubview(child.value());
      }
    }
    return v;
  }

  // The outlets named on views, once the whole tree exists.
  Status connectViewOutlets(const Json& node) {
    if (auto o = node.find("outlet"); o != node.end() && o->is_string()) {
      auto id = node.find("id");
      // The first pass stored each string id, so the lookup finds its view. An outlet on a view
      // without an id leaves this null and is an error.
      std::shared_ptr<View> v = id != node.end() && id->is_string() ? ids[id->get<std::string>()] : nullptr;
      if (!v) return fileError("A view with an outlet needs an id: " + o->get<std::string>());
      if (!connectOwnerOutlet(o->get<std::string>(), v)) return fileError("Unknown outlet " + o->get<std::string>());
    }
    // No type check is needed here, because build has already refused subviews that are not an
    // array.
    if (auto subs = node.find("subviews"); subs != node.end())
      for (const auto& s : *subs) {
        auto st = connectViewOutlets(s);
        if (!st.ok()) return st;
      }
    return Ok{};
  }

  // Both ends default to the owner, and an entry with both keys is treated as an outlet. For
  // example, from "ok" with action "save" and nothing else ties the touchUpInside event of view
  // "ok" to the owner's "save".
  Status connect(const Json& c) {
    // A value that is not a string counts as absent and gives the fallback.
    auto str = [&](const char* key, const char* fallback) -> std::string {
      auto it = c.find(key);
      return it != c.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    std::string from = str("from", "owner"), to = str("to", "owner");
    if (c.contains("outlet")) {
      std::string name = str("outlet", "");
      // The destination is always looked up among the ids, so an outlet entry that leaves out "to"
      // fails unless a view has the id "owner".
      auto dest = ids.find(to);
      if (dest == ids.end()) return fileError("Unknown outlet destination " + to);
      bool ok = from == "owner" ? connectOwnerOutlet(name, dest->second)
                                : (ids.count(from) && ids[from]->setOutlet(name, dest->second));
      return ok ? Status(Ok{}) : Status(fileError("Unknown outlet " + name + " of " + from));
    }
    if (c.contains("action")) {
      std::string selector = str("action", "");
      auto src = ids.find(from);
      // The cast gives null for a view that is not a Control, so an unknown id and a plain view
      // end in the same error.
      auto control = src == ids.end() ? nullptr : std::dynamic_pointer_cast<Control>(src->second);
      if (!control) return fileError("An action needs a control: " + from);
      auto event = eventNamed(str("event", "touchUpInside"));
      if (!event) return fileError("Unknown event " + str("event", ""));
      // Stays empty if the target is unknown or there is no owner object, which the check below
      // reports.
      std::function<void(const std::shared_ptr<View>&)> action;
      if (to == "owner") {
        if (owner.controller) action = owner.controller->actionNamed(selector);
        else if (owner.view) action = owner.view->actionNamed(selector);
      } else if (ids.count(to)) {
        action = ids[to]->actionNamed(selector);
      }
      if (!action) return fileError("Unknown action " + selector + " of " + to);
      // The handler keeps its own copy of the action, because the local one ends with this call.
      // The sender is passed on as a shared pointer to suit the action's signature.
      control->addTarget_forControlEvents([action](Control& sender) { action(sender.shared_from_this()); }, *event);
      return Ok{};
    }
    return fileError("A connection needs an outlet or an action");
  }
};

}  // namespace

// A later registration replaces an earlier one of the same name, built-in classes included.
void InterfaceFile::registerViewClass(const std::string& className, ViewFactory factory) {
  registry()[className] = std::move(factory);
}

bool InterfaceFile::isViewClassRegistered(const std::string& className) { return registry().count(className) > 0; }

// An unknown class gives null, not an error; build adds the message.
std::shared_ptr<View> InterfaceFile::makeView(const std::string& className) {
  auto it = registry().find(className);
  return it == registry().end() ? nullptr : it->second();
}

Result<std::vector<std::shared_ptr<View>>> InterfaceFile::load(const std::string& name, const Bundle& bundle,
                                                               const InterfaceOwner& owner) {
  auto data = bundle.dataForResource(name, "json");
  if (!data) return fileError("No interface file " + name + ".json in " + bundle.bundlePath().string());
  // The last argument turns parse exceptions off, so malformed text gives a discarded value that
  // is tested next.
  Json file = Json::parse(data->begin(), data->end(), nullptr, false);
  if (file.is_discarded()) return fileError("Interface file " + name + " is not JSON");
  return loadJson(file, owner);
}

Result<std::vector<std::shared_ptr<View>>> InterfaceFile::loadJson(const Json& file, const InterfaceOwner& owner) {
  if (!file.is_object()) return fileError("An interface file is an object");
  auto views = file.find("views");
  if (views == file.end() || !views->is_array()) return fileError("An interface file needs a views array");
  Loader loader{owner, {}, {}};
  std::vector<std::shared_ptr<View>> top;
  for (const auto& node : *views) {
    auto v = loader.build(node);
    if (!v.ok()) return v.error();
    top.push_back(v.value());
  }
  // A separate pass over the same nodes, begun only when all top-level trees are built.
  for (const auto& node : *views) {
    auto st = loader.connectViewOutlets(node);
    if (!st.ok()) return st.error();
  }
  if (auto conns = file.find("connections"); conns != file.end()) {
    if (!conns->is_array()) return fileError("connections must be an array");
    for (const auto& c : *conns) {
      auto st = loader.connect(c);
      if (!st.ok()) return st.error();
    }
  }
  // Walking the list backwards wakes children before their parents: a parent P with children A and
  // B was stored as P, A, B and wakes as B, A, P. Outlets and actions are already in place by
  // then.
  for (auto it = loader.all.rbegin(); it != loader.all.rend(); ++it) (*it)->awakeFromNib();
  return top;
}

}  // namespace platform
