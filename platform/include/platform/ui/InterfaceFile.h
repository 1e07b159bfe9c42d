// Interface files: a small JSON layout format of our own that builds a view tree from class
// names, sets properties, connects outlets and actions by name and then calls awakeFromNib().
//
//   {
//     "views": [
//       { "class": "View", "id": "root", "outlet": "view", "properties": { "backgroundColor": "#ffffff" },
//         "subviews": [
//           { "class": "BVKLoadingView", "id": "loading", "outlet": "loadingView", "properties": { "frame": [0, 64, 375, 603] },
//             "subviews": [ { "class": "View", "id": "loadingWeb", "properties": { "frame": [0, 0, 375, 603] } } ] },
//           { "class": "Button", "id": "close", "properties": { "title": "关闭" } } ] } ],
//     "connections": [
//       { "outlet": "webView", "from": "loading", "to": "loadingWeb" },
//       { "action": "onDismiss:", "from": "close", "event": "touchUpInside", "to": "owner" } ]
//   }
//
// "outlet" on a view connects the owner's outlet of that name to it; a connection's "from" and
// "to" name view ids or "owner" (the default). Classes are the platform's views plus those
// registered with registerViewClass(); an unknown class, property, outlet or action makes the
// load fail with an error that names it. awakeFromNib() runs on every view, after all
// connections, children before parents.
// Threading: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/foundation/Json.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Forward.h"

namespace platform {

class Bundle;

// Who the file's outlets and actions are connected to: a controller, or a view.
struct InterfaceOwner {
  std::shared_ptr<ViewController> controller;
  std::shared_ptr<View> view;
};

class InterfaceFile {
 public:
  using ViewFactory = std::function<std::shared_ptr<View>()>;
  static void registerViewClass(const std::string& className, ViewFactory factory);
  static bool isViewClassRegistered(const std::string& className);
  static std::shared_ptr<View> makeView(const std::string& className);

  // "<name>.json" of the bundle. Returns the top-level views.
  static Result<std::vector<std::shared_ptr<View>>> load(const std::string& name, const Bundle& bundle,
                                                         const InterfaceOwner& owner);
  static Result<std::vector<std::shared_ptr<View>>> loadJson(const Json& file, const InterfaceOwner& owner);
};

// Registers a kit view class for interface files at load time:
//   static const platform::InterfaceClassRegistration reg("BVKLoadingView", [] { return BVKLoadingView::create(); });
struct InterfaceClassRegistration {
  InterfaceClassRegistration(const std::string& className, InterfaceFile::ViewFactory factory) {
    InterfaceFile::registerViewClass(className, std::move(factory));
  }
};

}  // namespace platform
