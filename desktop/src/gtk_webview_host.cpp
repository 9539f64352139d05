// The webview host on GTK 3 and WebKitGTK 4.1: windows from the configuration, the
// program's own origin as a custom URI scheme serving the compiled-in assets, and the
// IPC channel as a script message handler with replies.
#include "desktop/src/ipc_bridge.hpp"
#include "desktop/src/webview_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/url/parse.hpp>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <utility>

namespace hm::desktop {
namespace {

class GtkWebviewHost;

// One top-level window and its web view. Its address is the user data of the signal handlers, so
// it lives on the heap and stays in windows_ even after the window is destroyed; window and view
// are null from then on. GTK owns the widgets, not this struct.
struct HostWindow {
  GtkWebviewHost* host = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// One pending reply to the page. Only touched on the main thread.
struct PendingReply {
  // Both are references taken by ReplyOnce and given up in deliver_answer.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

// Carries an answer to the main thread. deliver_answer uses up pending, and free_answer deletes
// this wrapper.
struct PostedAnswer {
  PendingReply* pending = nullptr;
  IpcResult result;
};

// Settles the page's promise: a value resolves it with a string, an error rejects it. It then
// drops both references and deletes the pending reply, so it must run only once for a reply;
// G_SOURCE_REMOVE keeps the source from firing again.
gboolean deliver_answer(gpointer data) {
  auto* answer = static_cast<PostedAnswer*>(data);
  PendingReply* pending = answer->pending;
  if (answer->result) {
    JSCValue* value = jsc_value_new_string(pending->context, answer->result->c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, answer->result.error().c_str());
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  return G_SOURCE_REMOVE;
}

// The destroy notify of the posted call. GLib runs it after deliver_answer, which therefore must
// not delete the wrapper itself.
void free_answer(gpointer data) { delete static_cast<PostedAnswer*>(data); }

// The reply to one call. It answers exactly once, on the main thread, whichever thread
// answers; dropped unanswered (a command that lost its responder, a runtime that ended
// under it), it answers with an error, so the page's promise always settles.
class ReplyOnce {
 public:
  // The signal only lends the reply and the context; references of our own keep them alive for a
  // command that answers after on_ipc_message has returned.
  ReplyOnce(WebKitScriptMessageReply* reply, JSCContext* context)
      : pending_(new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))}) {}
  ~ReplyOnce() { answer(std::unexpected(std::string("the command ended without an answer"))); }
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;

  void answer(IpcResult result) {
    // The exchange is atomic: if two threads answer at once, one reads false and goes on, the
    // other reads true and returns. The destructor relies on this as well, since its error is
    // dropped when an answer was already given.
    if (used_.exchange(true)) return;
    auto* posted = new PostedAnswer{pending_, std::move(result)};
    // On the thread that owns the default main context this delivers at once; from a runtime's
    // worker thread it queues the delivery for the main loop, as the WebKit objects may not be
    // touched there.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_answer, posted, free_answer);
  }

 private:
  PendingReply* pending_;
  std::atomic<bool> used_{false};
};

// Copies of the responder share one ReplyOnce: the first answer from any copy counts, and the
// fallback error is sent when the last copy is destroyed.
IpcResponder make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  return [once = std::make_shared<ReplyOnce>(reply, context)](IpcResult result) { once->answer(std::move(result)); };
}

// build creates the web context and the windows, then run blocks in the GTK loop until begin_exit
// ends it. Meanwhile pages ask for assets through on_scheme_request and send commands through
// on_ipc_message. The members have no lock, so the methods must be called on the main thread; only
// a command's answer may come from another one.
class GtkWebviewHost final : public WebviewHost {
 public:
  GtkWebviewHost() : token_(new_bridge_token()) {}

  ~GtkWebviewHost() override {
    for (auto& w : windows_) {
      if (w->window) {
        // Without this, destroying the last window would enter on_window_destroyed and start an
        // exit from inside the destructor.
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        gtk_widget_destroy(w->window);
      }
    }
    if (context_) g_object_unref(context_);
  }

  void set_ipc_handler(IpcHandler handler) override { ipc_ = std::move(handler); }
  void set_setup_hook(std::function<bool(WebviewHost&)> hook) override { setup_ = std::move(hook); }

  std::expected<void, std::string> build(HostConfig config) override {
    if (built_) return std::unexpected(std::string("the host was already built"));
    config_ = std::move(config);
    origin_ = config_.scheme + "://localhost";
    // gtk_init would end the process when there is no display; the checking form lets the caller
    // report it. built_ is still false here, so build may be called again.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    // Process-wide names: set by the first host only.
    static const bool named = [&] {
      g_set_prgname(config_.identifier.c_str());
      g_set_application_name(config_.product_name.c_str());
      return true;
    }();
    (void)named;

    WebKitWebsiteDataManager* data = nullptr;
    // With no directory the page's storage lasts only as long as this process. Otherwise "/a/b"
    // holds the data and "/a/b/cache" the cache.
    if (config_.data_dir.empty()) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      std::string cache = config_.data_dir + "/cache";
      data = webkit_website_data_manager_new("base-data-directory", config_.data_dir.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The web context keeps its own reference to the manager.
    g_object_unref(data);
    // This has to come before create_window, which starts loading a page of this scheme straight
    // away.
    webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), &GtkWebviewHost::on_scheme_request, this,
                                           nullptr);
    // Secure, so the page is a secure context (storage, crypto); CORS-enabled, so its
    // fetches to the gateway carry the origin and are answered by the gateway's filter.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());

    set_icons();
    for (const auto& spec : config_.windows) create_window(spec);
    built_ = true;
    return {};
  }

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override {
    HostWindow* w = find(label);
    if (!w) return std::unexpected(std::string("no window labelled ") + std::string(label));
    std::string target(url);
    webkit_web_view_load_uri(w->view, target.c_str());
    return {};
  }

  std::optional<std::string> current_url(std::string_view label) const override {
    HostWindow* w = find(label);
    if (!w) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri) return std::nullopt;
    return std::string(uri);
  }

  bool is_loading(std::string_view label) const override {
    HostWindow* w = find(label);
    return w && webkit_web_view_is_loading(w->view);
  }

  // The script is the body of an async function, so it may await and must return.
  void evaluate_script(std::string_view label, std::string script,
                       std::function<void(std::expected<std::string, std::string>)> done) override {
    HostWindow* w = find(label);
    if (!w) {
      // With no such window, done runs before this function returns; otherwise it runs later from
      // the main loop.
      done(std::unexpected(std::string("no window labelled ") + std::string(label)));
      return;
    }
    // The callback must outlive this call, so it goes on the heap. The completion function takes
    // it back into a unique_ptr, which frees it on the error path and the success path alike.
    auto* callback = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> cb(
              static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string message = error ? error->message : "script failed";
            if (error) g_error_free(error);
            (*cb)(std::unexpected(message));
            return;
          }
          // undefined has no JSON form, and the conversion can also yield nothing; both leave
          // "null" as the result. A script returning {a: 1} gives {"a":1}.
          std::string text = "null";
          if (!jsc_value_is_undefined(value)) {
            if (char* json = jsc_value_to_json(value, 0)) {
              text = json;
              g_free(json);
            }
          }
          g_object_unref(value);
          (*cb)(text);
        },
        callback);
  }

  void request_exit() override { begin_exit(); }

  void run(std::function<void(RunEvent)> on_event) override {
    on_event_ = std::move(on_event);
    // An idle source is dispatched only once the loop runs, so the setup hook may call
    // request_exit and there is a loop to quit.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkWebviewHost*>(data);
          if (self->setup_) self->setup_(*self);
          return G_SOURCE_REMOVE;
        },
        this);
    // An exit requested before run had no loop to quit, and gtk_main entered now would not end for
    // it, so the loop is skipped. The exit event is sent in both cases.
    if (!exiting_) gtk_main();
    if (on_event_) on_event_(RunEvent::exit);
  }

 private:
  // Destroyed windows stay in the list with a null window and are skipped, so the label of a
  // closed window counts as unknown.
  HostWindow* find(std::string_view label) const {
    for (const auto& w : windows_)
      if (w->label == label && w->window) return w.get();
    return nullptr;
  }

  // Both request_exit and the closing of the last window lead here. The flag is set before the
  // callback, so a handler that calls request_exit again returns at once and exit_requested is
  // reported at most once.
  void begin_exit() {
    if (exiting_) return;
    exiting_ = true;
    if (on_event_) on_event_(RunEvent::exit_requested);
    // gtk_main_quit is only valid inside a running loop. Before that, exiting_ alone carries the
    // request to run.
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void set_icons() {
    GList* icons = nullptr;
    for (std::string_view png : config_.icon_pngs) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      // An image that cannot be decoded is left out and the others are still used. The pixbuf is
      // fetched after the close, when decoding is complete.
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
          icons = g_list_append(icons, g_object_ref(pixbuf));
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
    // GTK takes its own references to the icons, so the ones held by this list are released right
    // after.
    if (icons) gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }

  // The message handler and the bridge script must be on the content manager before the page is
  // loaded, because the script runs at document start and the page may use the channel from then
  // on.
  void create_window(const WindowSpec& spec) {
    auto w = std::make_unique<HostWindow>();
    w->host = this;
    w->label = spec.label;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
    gtk_window_set_role(GTK_WINDOW(w->window), spec.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = spec.min_width;
      hints.min_height = spec.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.centred) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The part after "::" is the signal's detail, so the handler gets the messages of this channel
    // only. It is connected before the channel is registered, so no message can arrive unheard.
    std::string signal = "script-message-with-reply-received::" + std::string(ipc_channel_name);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkWebviewHost::on_ipc_message), w.get());
    std::string channel(ipc_channel_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
    std::string allowed = origin_ + "/*";
    const gchar* allow_list[] = {allowed.c_str(), nullptr};
    std::string source = bridge_script(origin_, token_);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    // Window requests without a click reach on_new_window_request, which keeps only the
    // program's own page's; WebKit would drop them all before asking.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(w->view), TRUE);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    watch_window(w.get());

    std::string page = origin_ + "/" + spec.page;
    webkit_web_view_load_uri(w->view, page.c_str());
    gtk_widget_show_all(w->window);
    // Moving the unique_ptr leaves the HostWindow at its address, so the pointers given to the
    // handlers above stay valid.
    windows_.push_back(std::move(w));
  }

  // A window for a link a page asked to open in a new window: an ordinary web view of the
  // same context, without the IPC channel or the bridge script, and no way back to the
  // page that asked.
  void open_link_window(const char* uri) {
    auto w = std::make_unique<HostWindow>();
    w->host = this;
    // The counter only grows, so labels run "link-1", "link-2" and are not used again after a
    // window closes.
    w->label = "link-" + std::to_string(++link_windows_);
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), config_.product_name.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), 1024, 768);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->view, "notify::title", G_CALLBACK(&GtkWebviewHost::on_title_changed), w.get());
    watch_window(w.get());
    webkit_web_view_load_uri(w->view, uri);
    gtk_widget_show_all(w->window);
    windows_.push_back(std::move(w));
  }

  // Both kinds of window get these handlers: an open link window counts when deciding on the exit,
  // and links followed from it are checked in the same way.
  void watch_window(HostWindow* w) {
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkWebviewHost::on_window_destroyed), w);
    g_signal_connect(w->view, "create", G_CALLBACK(&GtkWebviewHost::on_new_window_request), w);
  }

  // Only http and https links get a window: the launcher page's fallback for an outside
  // link is to open it in a new window. Anything else (custom schemes, files, scripts) is
  // ignored, and so is a request no click led to, unless the program's own page made it:
  // its fallback runs when the opener's answer comes, after the click's gesture has lapsed.
  static GtkWidget* on_new_window_request(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    const char* page = webkit_web_view_get_uri(view);
    // A page address without an origin never compares equal, so such a page still needs a click.
    const bool own_page = page && origin_of(page) == w->host->origin_;
    if (!webkit_navigation_action_is_user_gesture(action) && !own_page) return nullptr;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && is_web_link(uri)) w->host->open_link_window(uri);
    // Nothing is handed back to the page: the new window is no related view of it.
    return nullptr;
  }

  static bool is_web_link(std::string_view uri) {
    auto parsed = boost::urls::parse_uri(uri);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
    auto scheme = parsed->scheme_id();
    return scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
  }

  static void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    const char* title = webkit_web_view_get_title(view);
    // An empty title leaves the former one standing. The window may already be gone when the
    // notification comes.
    if (w->window && title && *title) gtk_window_set_title(GTK_WINDOW(w->window), title);
  }

  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    GtkWebviewHost* self = w->host;
    // The pointers are cleared first so that find and the scan below treat this window as gone.
    // The exit starts only when no window is left, so a link window keeps the program running
    // after the main one has closed.
    w->window = nullptr;
    w->view = nullptr;
    for (const auto& other : self->windows_)
      if (other->window) return;
    self->begin_exit();
  }

  static void answer_asset(WebKitURISchemeRequest* request, unsigned status, const char* reason, std::string_view bytes,
                           const char* mime, const std::string& csp) {
    // The stream does not copy the bytes, and WebKit may read them after this function has
    // returned, so they must outlive the request. Only static data should be passed here.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, mime);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes over the headers, which is why they are not released below like the
    // response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkWebviewHost*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto origin = origin_of(uri ? uri : "");
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<AssetAnswer> asset;
    if (origin && *origin == self->origin_ && path && self->config_.assets) asset = self->config_.assets(path);
    if (!asset) {
      static constexpr std::string_view not_found = "not found";
      answer_asset(request, 404, "Not Found", not_found, "text/plain; charset=utf-8",
                   self->config_.content_security_policy);
      return;
    }
    std::string mime(asset->mime_type);
    answer_asset(request, 200, "OK", asset->bytes, mime.c_str(), self->config_.content_security_policy);
  }

  // Handles one message from a page. It returns TRUE on each path, which tells WebKit that the
  // reply is taken care of, now or later.
  static gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    GtkWebviewHost* self = w->host;
    // The address is asked from the view and not taken from the message, so the page cannot choose
    // what is checked. It is empty once the window is destroyed.
    std::string page = w->view ? (webkit_web_view_get_uri(w->view) ? webkit_web_view_get_uri(w->view) : "") : "";
    std::string text;
    // A message that is not a string leaves the text empty and still goes through the same check.
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    }
    auto message = accept_bridge_message(page, self->origin_, self->token_, text);
    if (!message) {
      webkit_script_message_reply_return_error_message(reply, message.error().c_str());
      return TRUE;
    }
    IpcResponder respond = make_responder(reply, jsc_value_get_context(value));
    // Kept apart because the error texts below need the name after the call has been handed over.
    std::string command = message->command;
    bool handled = false;
    try {
      // The handler may answer at once or keep the responder for later. If it answers and then
      // throws or returns false, the error sent below is dropped by ReplyOnce. With no handler
      // set, a command is reported as unknown.
      handled = self->ipc_ && self->ipc_(IpcCall{command, std::move(message->args_json)}, respond);
    } catch (const std::exception& e) {
      respond(std::unexpected(std::string("command ") + command + " failed: " + e.what()));
      return TRUE;
    }
    if (!handled) respond(std::unexpected("unknown command `" + command + "`"));
    return TRUE;
  }

  HostConfig config_;
  std::string origin_;
  // Made once in the constructor and given to both bridge_script and accept_bridge_message. It
  // must stay the same while a page holding the script is open.
  std::string token_;
  IpcHandler ipc_;
  std::function<bool(WebviewHost&)> setup_;
  std::function<void(RunEvent)> on_event_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<HostWindow>> windows_;
  bool built_ = false;
  bool exiting_ = false;
  int link_windows_ = 0;
};

}  // namespace

std::unique_ptr<WebviewHost> make_gtk_webview_host() { return std::make_unique<GtkWebviewHost>(); }

// GLib turns the signals into main loop events, so the callback runs as ordinary code on the
// loop's thread and may allocate or use GTK, which a real signal handler may not. Nothing is
// called while the loop is not running.
void exit_on_termination_signals(std::function<void()> request_exit) {
  auto* callback = new std::function<void()>(std::move(request_exit));  // lives for the process
  auto handler = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    // The source stays installed, so a second signal calls the callback again; it has to bear
    // repeated calls, as request_exit does.
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, handler, callback);
  g_unix_signal_add(SIGINT, handler, callback);
}

}  // namespace hm::desktop
