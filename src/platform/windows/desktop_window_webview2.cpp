// The Windows desktop window: a Win32 window hosting Microsoft Edge WebView2.
//
// The page reaches the bridge through `window.save_export(url)` (also
// `window.DesktopExports.save_export`), a promise resolved with the result
// object; messages travel over `chrome.webview.postMessage`. Each call runs on
// its own named thread; the save dialog (IFileSaveDialog) runs on the window's
// thread, reached with SendMessage.
#include "platform/desktop_window.hpp"

#define NOMINMAX
#include <windows.h>
#include <shobjidl.h>
#include <wrl.h>

#include <WebView2.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "core/threads.hpp"
#include "platform/platform.hpp"

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;

namespace quorvane::platform {

namespace {

// Message numbers above WM_APP cannot clash with system messages. WM_SAVE_DIALOG carries a
// DialogRequest pointer in lparam, and WM_DELIVER_RESULT carries a heap ResultDelivery that the
// window procedure takes over and deletes.
constexpr UINT WM_SAVE_DIALOG = WM_APP + 1;
constexpr UINT WM_DELIVER_RESULT = WM_APP + 2;

// Runs before each document's own scripts, and the early return keeps a second run in the same
// document from replacing the bridge. Each call takes the next integer id and parks its resolver
// in pending; a reply with that id resolves and removes it, and a reply with an unknown id is
// dropped. Requests are sent as JSON strings, which the host reads with TryGetWebMessageAsString.
const wchar_t* const BRIDGE_SCRIPT = LR"JS(
(function () {
  if (window.DesktopExports && window.DesktopExports.save_export) return;
  var pending = {};
  var next = 1;
  window.chrome.webview.addEventListener('message', function (event) {
    var data = event.data || {};
    var resolve = pending[data.id];
    delete pending[data.id];
    if (resolve) resolve(data.result);
  });
  function save_export(url) {
    return new Promise(function (resolve) {
      var id = next++;
      pending[id] = resolve;
      window.chrome.webview.postMessage(JSON.stringify({id: id, url: String(url)}));
    });
  }
  window.DesktopExports = {save_export: save_export};
  window.save_export = save_export;
})();
)JS";

// Works in two passes: the first call, with no buffer, returns the UTF-16 length, and the second
// fills a string of exactly that size. Empty input returns early because a zero length would make
// the call fail.
std::wstring widen(const std::string& text) {
  if (text.empty()) return L"";
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Uses the same measure-then-fill passes as widen, converting UTF-16 back to UTF-8.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string origin_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

// Shared by the window procedure (through GWLP_USERDATA), the WebView2 handlers and the export
// threads. The mutex guards alive, which WM_DESTROY clears so that threads stop posting to a
// destroyed window.
struct WindowState {
  DesktopWindowSettings settings;
  SaveExportHandler save_export;
  HWND hwnd = nullptr;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  std::mutex mutex;
  bool alive = true;
};

// Lives on the sender's stack, which is valid because SendMessageW blocks until the window
// procedure has filled paths.
struct DialogRequest {
  std::string suggested;
  std::vector<std::string> paths;
};

struct ResultDelivery {
  long long id;
  std::string result_json;
};

// Returns at most one UTF-8 path, and an empty vector when the dialog cannot be created, is
// cancelled or yields no file-system path. Only .xlsx is offered, and the default extension is
// added when the user types a name without one.
std::vector<std::string> run_save_dialog(HWND owner, const std::string& suggested) {
  std::vector<std::string> paths;
  ComPtr<IFileSaveDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) return paths;
  COMDLG_FILTERSPEC types[] = {{L"Excel (*.xlsx)", L"*.xlsx"}};
  dialog->SetFileTypes(1, types);
  dialog->SetDefaultExtension(L"xlsx");
  std::wstring name = widen(suggested);
  dialog->SetFileName(name.c_str());
  if (FAILED(dialog->Show(owner))) return paths;  // cancelled
  ComPtr<IShellItem> item;
  if (FAILED(dialog->GetResult(&item))) return paths;
  PWSTR path = nullptr;
  if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
    paths.push_back(narrow(path));
    CoTaskMemFree(path);
  }
  return paths;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The pointer is stored only after CreateWindowExW returns, so messages sent during creation,
  // such as WM_GETMINMAXINFO, see null; each case checks for that before using it.
  auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_GETMINMAXINFO:
      if (state) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        info->ptMinTrackSize.x = state->settings.min_width;
        info->ptMinTrackSize.y = state->settings.min_height;
      }
      return 0;
    case WM_SIZE:
      if (state && state->controller) {
        RECT bounds;
        GetClientRect(hwnd, &bounds);
        // Keeps the web view filling the client area. Before the controller exists, attach_view
        // picks up the current size itself.
        state->controller->put_Bounds(bounds);
      }
      return 0;
    case WM_SAVE_DIALOG: {
      auto* request = reinterpret_cast<DialogRequest*>(lparam);
      // Runs the modal dialog on this thread, which owns the window and the COM apartment; the
      // sender stays blocked the whole time.
      request->paths = run_save_dialog(hwnd, request->suggested);
      return 0;
    }
    case WM_DELIVER_RESULT: {
      // Takes ownership of the object posted by an export thread, so it is freed even when the
      // view is gone.
      std::unique_ptr<ResultDelivery> delivery(reinterpret_cast<ResultDelivery*>(lparam));
      if (state && state->view) {
        // The result is parsed without exceptions, so text that is not JSON does not throw here.
        // The page receives {id, result}, and the bridge script matches it by id.
        Json message = {{"id", delivery->id}, {"result", Json::parse(delivery->result_json, nullptr, false)}};
        std::wstring text = widen(message.dump());
        state->view->PostWebMessageAsJson(text.c_str());
      }
      return 0;
    }
    case WM_DESTROY:
      if (state) {
        // Clearing alive under the lock means an export thread either posts before this point or
        // sees the flag and posts nothing.
        std::lock_guard lock(state->mutex);
        state->alive = false;
        if (state->controller) state->controller->Close();
      }
      // Ends the GetMessageW loop in run_desktop_window.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// Runs on the window thread once the asynchronous controller creation has succeeded.
void attach_view(const std::shared_ptr<WindowState>& state, ICoreWebView2Controller* controller) {
  state->controller = controller;
  controller->get_CoreWebView2(&state->view);
  RECT bounds;
  GetClientRect(state->hwnd, &bounds);
  controller->put_Bounds(bounds);
  ComPtr<ICoreWebView2Controller2> controller2;
  // Only controllers that expose ICoreWebView2Controller2 get a background colour. A setting with
  // no hex digits after its first character makes std::stoul throw.
  if (SUCCEEDED(controller->QueryInterface(IID_PPV_ARGS(&controller2)))) {
    // "#rrggbb"
    unsigned rgb = std::stoul(state->settings.background.substr(1), nullptr, 16);
    // For example, "#1e2a3b" gives rgb 0x1e2a3b, so red is 0x1e, green 0x2a and blue 0x3b, with
    // alpha 255 for full opacity.
    COREWEBVIEW2_COLOR color{255, static_cast<BYTE>(rgb >> 16), static_cast<BYTE>(rgb >> 8), static_cast<BYTE>(rgb)};
    controller2->put_DefaultBackgroundColor(color);
  }
  ICoreWebView2* view = state->view.Get();
  // Registered before Navigate so the bridge exists on the first page and on every later document.
  view->AddScriptToExecuteOnDocumentCreated(BRIDGE_SCRIPT, nullptr);
  std::string own_origin = origin_of(state->settings.url);
  // Cancels only http and https targets on another origin and passes them to the system browser;
  // same-origin pages and other schemes load in the view.
  view->add_NavigationStarting(
      Callback<ICoreWebView2NavigationStartingEventHandler>(
          [own_origin](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            std::string target = uri ? narrow(uri) : "";
            CoTaskMemFree(uri);
            bool web = target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0;
            if (web && origin_of(target) != own_origin) {
              args->put_Cancel(TRUE);
              open_in_system_browser(target);
            }
            return S_OK;
          })
          .Get(),
      nullptr);
  // Every popup is marked handled, so no second window opens. Same-origin targets replace the
  // current page; anything else, including a target with an empty origin, goes to the system
  // browser.
  view->add_NewWindowRequested(
      Callback<ICoreWebView2NewWindowRequestedEventHandler>(
          [own_origin, state](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            std::string target = uri ? narrow(uri) : "";
            CoTaskMemFree(uri);
            args->put_Handled(TRUE);
            if (origin_of(target) != own_origin) {
              open_in_system_browser(target);
            } else {
              state->view->Navigate(widen(target).c_str());
            }
            return S_OK;
          })
          .Get(),
      nullptr);
  // Held weakly so the handler does nothing once the last shared owner is gone.
  std::weak_ptr<WindowState> weak = state;
  view->add_WebMessageReceived(
      Callback<ICoreWebView2WebMessageReceivedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            auto state = weak.lock();
            if (!state) return S_OK;
            LPWSTR text = nullptr;
            // Fails for messages that are not strings, which the bridge never sends, so such
            // messages are ignored.
            if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
            Json message = Json::parse(narrow(text), nullptr, false);
            CoTaskMemFree(text);
            if (!message.is_object()) return S_OK;
            // A missing id becomes 0 and a missing url an empty string, and both still reach
            // save_export.
            long long id = message.value("id", 0LL);
            std::string url = message.value("url", std::string());
            // Each request gets its own detached thread, so a slow export never blocks the window
            // thread. The thread's copy of state keeps the state alive until the thread ends.
            core::start_named_thread("quorvane-save-export", [state, id, url] {
              std::string result = state->save_export(url);
              // The lock spans both the check and the post, so WM_DESTROY cannot slip between
              // them. The posted object is freed by the WM_DELIVER_RESULT handler.
              std::lock_guard lock(state->mutex);
              if (state->alive) {
                PostMessageW(state->hwnd, WM_DELIVER_RESULT, 0,
                             reinterpret_cast<LPARAM>(new ResultDelivery{id, result}));
              }
            }).detach();
            return S_OK;
          })
          .Get(),
      nullptr);
  view->Navigate(widen(state->settings.url).c_str());
}

}  // namespace

// Returns an empty string once the window closes normally, or a user-facing message when COM, the
// window or the WebView2 runtime cannot be set up. All WebView2 and dialog work runs in this
// single-threaded COM apartment.
std::string run_desktop_window(const DesktopWindowSettings& settings, SaveExportHandler save_export,
                               WindowCreated on_created) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return "无法打开桌面窗口：COM 初始化失败";
  auto state = std::make_shared<WindowState>();
  state->settings = settings;
  state->save_export = std::move(save_export);

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  unsigned rgb = std::stoul(settings.background.substr(1), nullptr, 16);
  wc.hbrBackground = CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
  wc.lpszClassName = L"QuorvaneDesktopWindow";
  RegisterClassExW(&wc);
  std::wstring title = widen(settings.title);
  state->hwnd = CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                settings.width, settings.height, nullptr, nullptr, instance, nullptr);
  if (!state->hwnd) return "无法打开桌面窗口：窗口创建失败";
  // From here on the window procedure can reach the state through a raw pointer; state itself
  // lives through the whole message loop below.
  SetWindowLongPtrW(state->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));

  std::weak_ptr<WindowState> weak = state;
  if (on_created) {
    // Lets the caller open the save dialog from any thread: SendMessageW blocks until the window
    // thread has run it. An empty result means the dialog was cancelled, failed, or the window is
    // gone.
    on_created([weak](const std::string& suggested) -> std::vector<std::string> {
      auto state = weak.lock();
      if (!state) return {};
      DialogRequest request{suggested, {}};
      SendMessageW(state->hwnd, WM_SAVE_DIALOG, 0, reinterpret_cast<LPARAM>(&request));
      return request.paths;
    });
  }

  std::wstring storage = settings.storage_dir.wstring();
  // Only the immediate HRESULT is checked here. The environment and controller completions arrive
  // later through the message loop, and a failure at that stage leaves the window without a view.
  // storage_dir serves as the WebView2 user data folder.
  HRESULT created = CreateCoreWebView2EnvironmentWithOptions(
      nullptr, storage.c_str(), nullptr,
      Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [state](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
            if (FAILED(result) || !environment) return result;
            return environment->CreateCoreWebView2Controller(
                state->hwnd, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                                 [state](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
                                   if (SUCCEEDED(result) && controller) attach_view(state, controller);
                                   return S_OK;
                                 })
                                 .Get());
          })
          .Get());
  if (FAILED(created)) {
    DestroyWindow(state->hwnd);
    return "无法打开桌面窗口：未找到 WebView2 运行时";
  }
  ShowWindow(state->hwnd, SW_SHOWNORMAL);
  UpdateWindow(state->hwnd);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The COM references must be released before CoUninitialize tears down the apartment.
  state->view.Reset();
  state->controller.Reset();
  CoUninitialize();
  return "";
}

}  // namespace quorvane::platform
