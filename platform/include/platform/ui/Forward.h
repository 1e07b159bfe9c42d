// Forward declarations of the user-interface area.
#pragma once

namespace platform {
// A declared name is enough for shared_ptr members, references and parameters; code that calls a
// member or derives from the class needs its full header.
class View;
class Layer;
class Window;
class Application;
class ViewController;
class NavigationController;
class NavigationItem;
class NavigationBar;
class BarButtonItem;
class Control;
class Button;
class Label;
class ImageView;
class TextView;
class ActivityIndicatorView;
class GestureRecognizer;
class TapGestureRecognizer;
class PinchGestureRecognizer;
class AlertController;
class AlertAction;
class ProgressHUD;
class Image;
class Font;
class BitmapContext;
}  // namespace platform
