// The window drawn on a display: one GTK window with a web view that shows the
// document model's markup. The model stays the truth: the view only mirrors
// its changes (by element path) and reports clicks, keys and value changes
// back as model events. Everything runs on the main thread inside
// SciterProcessPending; page scripts are off, resources come only through the
// private "skin" scheme, which asks the host (SC_LOAD_DATA).
#include "platform/sciter/engine/engineState.h"
#include "platform/sciter/engine/viewMirror.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <ctype.h>
#include <map>
#include <stdio.h>
#include <string.h>
#include <vector>

namespace skengine
{
namespace
{
// Both addresses share the skin scheme, and on_scheme tells them apart: an exact match with
// PAGE_URI gets the page markup, while a RES_PREFIX address carries a percent-encoded host URI
// after the prefix.
const char PAGE_URI[] = "skin://page/";
const char RES_PREFIX[] = "skin://res/";
// The page may load only from the private scheme; its own scripts never run.
const char CSP[] =
  "default-src skin:; img-src skin: data:; style-src skin: 'unsafe-inline'; font-src skin: data:; script-src 'none'";
// GTK events handled per SciterProcessPending: the host's loop must keep turning.
constexpr int MAX_GTK_ITERATIONS = 500;
// Seconds between two looks of a page process at its memory.
constexpr double PAGE_MEMORY_POLL_S = 30;

// The bridge: finds elements by path, applies the model's changes and sends
// the user's clicks, input and selections back. Runs as a user script, which
// the page's policy does not block.
const char BRIDGE[] = R"JS(
(function() {
  if (window.__sk) return;
  function el(path) {
    var e = document.documentElement;
    if (path === '') return e;
    var parts = path.split('/');
    for (var i = 0; i < parts.length && e; i++) e = e.children[+parts[i]];
    return e || null;
  }
  function pathOf(e) {
    var p = [];
    while (e && e !== document.documentElement) {
      var parent = e.parentElement;
      if (!parent) return null;
      p.unshift(Array.prototype.indexOf.call(parent.children, e));
      e = parent;
    }
    return e ? p.join('/') : null;
  }
  function post(type, e, a, v) {
    var p = pathOf(e);
    if (p === null) return;
    window.webkit.messageHandlers.sk.postMessage([type, p, String(a), v === undefined ? '' : String(v)].join('\x1f'));
  }
  function apply(ops) {
    for (var i = 0; i < ops.length; i++) {
      var o = ops[i];
      if (o.k === 'insert') {
        var cut = o.p.lastIndexOf('/');
        var parent = el(cut < 0 ? '' : o.p.substring(0, cut));
        var index = +o.p.substring(cut + 1);
        if (!parent) continue;
        var t = document.createElement('template');
        t.innerHTML = o.v;
        var node = t.content.firstElementChild || document.createElement(o.tag);
        if (parent === document.documentElement && !t.content.firstElementChild) node = document.createElement(o.tag);
        parent.insertBefore(node, parent.children[index] || null);
        continue;
      }
      var e = el(o.p);
      if (!e) continue;
      if (o.k === 'html') e.innerHTML = o.v;
      else if (o.k === 'attr') { if (o.v === null) e.removeAttribute(o.n); else e.setAttribute(o.n, o.v); }
      else if (o.k === 'style') { if (o.v === null) e.style.removeProperty(o.n); else e.style.setProperty(o.n, o.v); }
      else if (o.k === 'state') {
        if ('checked' in e) e.checked = !!(o.v & 0x40);
        if ('disabled' in e) e.disabled = !!(o.v & 0x80);
        if (e.tagName === 'OPTION') e.selected = !!(o.v & 0x40);
      }
      else if (o.k === 'value') {
        if (e.type === 'checkbox' || e.type === 'radio') e.checked = o.v === 'true';
        else if ('value' in e && e.tagName !== 'BUTTON' && e.tagName !== 'LI') { if (e.value !== o.v) e.value = o.v; }
        else e.textContent = o.v;
      }
      else if (o.k === 'detach') e.remove();
    }
  }
  function rect(path) {
    var e = el(path);
    if (!e) return '0 0 0 0';
    var r = e.getBoundingClientRect();
    return [r.left, r.top, r.width, r.height].map(Math.round).join(' ');
  }
  window.__sk = { el: el, apply: apply, rect: rect };
  document.addEventListener('click', function(ev) {
    var t = ev.target, tag = t.tagName;
    // fields keep their own handling (typing, drop-downs); the model decides the rest
    var field = tag === 'SELECT' || tag === 'OPTION' || tag === 'TEXTAREA' ||
      (tag === 'INPUT' && !/^(checkbox|radio|button|submit|reset|image)$/i.test(t.type));
    if (!field) ev.preventDefault();
    post('click', t, 1);
  }, true);
  document.addEventListener('auxclick', function(ev) { ev.preventDefault(); post('click', ev.target, ev.button === 2 ? 2 : 4); }, true);
  document.addEventListener('mouseover', function(ev) { post('enter', ev.target, 0); }, true);
  document.addEventListener('mouseout', function(ev) { post('leave', ev.target, 0); }, true);
  document.addEventListener('input', function(ev) {
    if (ev.target.tagName === 'SELECT' || ev.target.type === 'checkbox' || ev.target.type === 'radio') return;
    post('input', ev.target, 0, ev.target.value);
  }, true);
  document.addEventListener('change', function(ev) {
    if (ev.target.tagName === 'SELECT') post('select', ev.target, 0, ev.target.value);
  }, true);
  document.addEventListener('submit', function(ev) { ev.preventDefault(); }, true);
})();
)JS";

std::string json_string(const std::string &s)
{
  std::string out = "\"";
  for (unsigned char c : s)
  {
    if (c == '"' || c == '\\')
      out += '\\', out += char(c);
    else if (c < 0x20 || c == 0x7f)
    {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    }
    else
      out += char(c);
  }
  // line and paragraph separators end a script string
  size_t p;
  // Each replacement is plain ASCII and cannot contain the searched bytes again, so searching from
  // the start each time still ends.
  while ((p = out.find("\xe2\x80\xa8")) != std::string::npos)
    out.replace(p, 3, "\\u2028");
  while ((p = out.find("\xe2\x80\xa9")) != std::string::npos)
    out.replace(p, 3, "\\u2029");
  return out + "\"";
}

// Encodes a host URI so that it fits behind RES_PREFIX as one piece: "img/a b.png" becomes
// "img%2Fa%20b.png". Slashes, question marks and hashes are encoded too, otherwise the view would
// read them as part of the skin address. pct_decode restores the original bytes, which serve as
// the lookup key in on_scheme.
std::string pct_encode(const std::string &s)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: a negative char would give a negative index into hex for
  // bytes above 0x7f.
  for (unsigned char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~')
      out += char(c);
    else
      out += '%', out += hex[c >> 4], out += hex[c & 15];
  return out;
}

// Reverses pct_encode. A percent sign without two hex digits after it is copied as it stands, so
// "50%" stays "50%" and std::stoi never meets text it would throw on.
std::string pct_decode(const std::string &s)
{
  std::string out;
  for (size_t i = 0; i < s.size(); i++)
    if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) && isxdigit((unsigned char)s[i + 2]))
    {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
    else
      out += s[i];
  return out;
}

// Picks the content type from the extension alone, ignoring case, query and fragment:
// "icons/A.PNG?v=2" is cut to "icons/A.PNG", gives "png" and so "image/png". A name without a dot,
// or with an unlisted extension, gets the general binary type.
const char *mime_of(const std::string &uri)
{
  std::string path = uri.substr(0, uri.find_first_of("?#"));
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (char &c : ext)
    c = char(tolower((unsigned char)c));
  static const std::pair<const char *, const char *> types[] = {{"png", "image/png"}, {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"svg", "image/svg+xml"}, {"webp", "image/webp"}, {"ico", "image/x-icon"},
    {"css", "text/css"}, {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
    {"html", "text/html"}, {"htm", "text/html"}};
  for (auto &t : types)
    if (ext == t.first)
      return t.second;
  return "application/octet-stream";
}

// Tells which attributes hold an address that the view must load through RES_PREFIX. The
// comparison is case-sensitive, so markup lowers the name before asking. Both markup and mutated
// use this test, which keeps the first page and later attribute changes in step.
bool is_resource_attr(const SkDomNode *n, const std::string &name)
{
  return (name == "src" && (n->tag == "img" || n->tag == "source")) || (name == "href" && n->tag == "link");
}

// Markup for the view: resource addresses go through the private scheme.
void markup(const SkDomNode *n, std::string &out)
{
  // Text and other non-element nodes hold nothing to rewrite and are serialized as they are.
  if (n->type != NT_ELEMENT)
  {
    serialize(n, out);
    return;
  }
  // The rewriting is done on a childless copy, so the model keeps its original addresses and
  // names. Children are written afterwards by recursion, since each of them needs the same
  // treatment.
  SkDomNode copy;
  copy.tag = n->tag;
  copy.attrs = n->attrs;
  for (auto &a : copy.attrs)
  {
    std::string name = a.first;
    for (char &c : name)
      c = char(tolower((unsigned char)c));
    if (is_resource_attr(n, name))
      a.second = RES_PREFIX + pct_encode(a.second);
    else if (name.size() > 2 && name.compare(0, 2, "on") == 0)
      a.first = "data-sk-" + name; // script names, never handlers of the view
  }
  std::string head;
  serialize(&copy, head); // "<tag ...></tag>" of the copy without children
  // The closing tag is cut off to make room for the children: "<div></div>" yields "<div>", then
  // the children, then "</div>" again. The compare demands that the text from the last "</" to the
  // end is exactly this tag's end, so an element without a closing tag is not cut at a "</" inside
  // an attribute value.
  size_t close = head.rfind("</");
  bool hasClose = close != std::string::npos && head.compare(close, std::string::npos, "</" + n->tag + ">") == 0;
  out += hasClose ? head.substr(0, close) : head;
  for (const SkDomNode *c : n->children)
    markup(c, out);
  if (hasClose)
    out += "</" + n->tag + ">";
}

// Gives the children's markup without the element's own tag, which is what the bridge assigns to
// innerHTML for a Text change.
std::string inner_markup(const SkDomNode *n)
{
  std::string out;
  for (const SkDomNode *c : n->children)
    markup(c, out);
  return out;
}

bool gtkReady = false;

// A display that did not answer is asked again at the next call: the host waits for a display that
// is still starting.
bool ensure_gtk()
{
  if (!gtkReady)
    gtkReady = gtk_init_check(nullptr, nullptr);
  return gtkReady;
}

class GtkView;
// Views that currently exist: the constructor adds itself and the destructor removes itself.
// processPending looks here after running events, because a handler may have destroyed the view
// meanwhile.
std::vector<GtkView *> views;

// Keeps the web view in step with one Window. pageLoaded sends the whole model as markup; from
// then on mutated turns each change into a JSON operation, and processPending sends the queue to
// the bridge once the page has finished loading. In the other direction, on_message and on_key
// turn what the user does into model events, and on_scheme fetches resources from the host.
class GtkView final : public Renderer
{
public:
  explicit GtkView(Window *w) : w(w)
  {
    // An idle page costs nothing: the engine's memory watch reads the process's control group every
    // second in this process, and each page process looks at its own memory as often. One small page
    // needs neither that often.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    WebKitMemoryPressureSettings *memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, PAGE_MEMORY_POLL_S);
    WebKitWebsiteDataManager *data = webkit_website_data_manager_new_ephemeral();
    context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
    // The web context holds its own reference to the data manager and a copy of the settings, so
    // the local ones are released here.
    g_object_unref(data);
    webkit_memory_pressure_settings_free(memory);
    // The scheme must be known to the context before the first load, since the page itself comes
    // through it. The callback gets this view as its parameter.
    webkit_web_context_register_uri_scheme(context, "skin", on_scheme, this, nullptr);
    WebKitSecurityManager *sec = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, "skin");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "skin");

    ucm = webkit_user_content_manager_new();
    // Injected at document end, so the document's elements exist when the bridge starts, and into
    // the top frame only, which is the one the paths describe.
    WebKitUserScript *script = webkit_user_script_new(BRIDGE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // The signal is connected before the handler is registered, so no message from the page can
    // arrive without a receiver.
    g_signal_connect(ucm, "script-message-received::sk", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "sk");

    // Turning off script markup strips scripts from the page's own text, yet the user script and
    // the evaluated scripts of processPending and queryRect still run.
    WebKitSettings *settings = webkit_settings_new();
    g_object_set(settings, "enable-javascript-markup", FALSE, "enable-developer-extras", FALSE, "enable-page-cache", FALSE,
      "enable-write-console-messages-to-stdout", FALSE, nullptr);
    view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), this);
    // Returning TRUE suppresses the web view's own context menu; the right click still reaches the
    // model through the bridge.
    g_signal_connect(view, "context-menu",
      G_CALLBACK(
        +[](WebKitWebView *, WebKitContextMenu *, GdkEvent *, WebKitHitTestResult *, gpointer) -> gboolean { return TRUE; }),
      nullptr);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(view), w->width, w->height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget *wd, GdkEvent *, gpointer) -> gboolean {
      gtk_widget_hide(wd); // closing hides; only the quit command ends the launcher
      return TRUE;
    }),
      nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), this);
    // Realizing creates the underlying GDK window before the first show, so getFrame can already
    // ask for frame extents while the window is hidden.
    gtk_widget_realize(window);
    views.push_back(this);
  }

  // Unanswered requests each hold a reference taken in on_scheme, which is given back here.
  // Destroying the window also destroys the web view inside it, so only the content manager and
  // the context are released separately.
  ~GtkView() override
  {
    views.erase(std::find(views.begin(), views.end(), this));
    for (auto &r : pendingRequests)
      g_object_unref(r.second);
    gtk_widget_destroy(window);
    g_object_unref(ucm);
    g_object_unref(context);
  }

  void pageLoaded() override
  {
    // Queued operations belong to the old page, and the new markup already contains their effect;
    // applying them again would, for example, insert an element twice.
    ops.clear();
    mirror.clear();
    // Holds back operations until on_load reports the end of the load. Changes made meanwhile are
    // queued and later applied on top of the markup captured below.
    loaded = false;
    // The markup is captured now, not when the view asks for it, because queued paths and indices
    // are relative to exactly this state of the model.
    pageMarkup.clear();
    if (w->root)
      markup(w->root, pageMarkup);
    webkit_web_view_load_uri(view, PAGE_URI);
  }

  // Turns one model change into an operation for the bridge. The path is computed at once, so the
  // element must be attached when this runs: an Insert comes after the element joined its parent,
  // a Detach before it leaves. Nothing is sent here; processPending does that.
  void mutated(SkDomNode *n, Mutation kind, const std::string &name) override
  {
    if (n->type != NT_ELEMENT)
      return;
    std::string path = element_path(n);
    std::string p = json_string(path);
    std::string op;
    switch (kind)
    {
      case Mutation::Text: op = "{\"k\":\"html\",\"p\":" + p + ",\"v\":" + json_string(inner_markup(n)) + "}"; break;
      case Mutation::Attr:
      {
        // A missing attribute is sent as null, which makes the bridge remove it, while an empty
        // one is sent as "" and stays set. Addresses and "on..." names are rewritten as in markup,
        // so an onclick change lands on data-sk-onclick.
        const std::string *v = find_attr(n, name.c_str());
        std::string value = v ? (is_resource_attr(n, name) ? RES_PREFIX + pct_encode(*v) : *v) : std::string();
        std::string attrName = name.size() > 2 && name.compare(0, 2, "on") == 0 ? "data-sk-" + name : name;
        op = "{\"k\":\"attr\",\"p\":" + p + ",\"n\":" + json_string(attrName) + ",\"v\":" + (v ? json_string(value) : "null") +
             "}";
        break;
      }
      case Mutation::Style:
      {
        const std::string *v = find_style(n, name.c_str());
        op = "{\"k\":\"style\",\"p\":" + p + ",\"n\":" + json_string(name) + ",\"v\":" + (v ? json_string(*v) : "null") + "}";
        break;
      }
      // The raw state bits are sent as a number, and the bridge picks out the ones that the
      // element can show.
      case Mutation::State: op = "{\"k\":\"state\",\"p\":" + p + ",\"v\":" + std::to_string(n->state) + "}"; break;
      case Mutation::Value:
      {
        NodeValue v;
        get_value(n, v);
        // Values travel as text. A boolean becomes "true" or "false" because the bridge compares
        // with 'true' to set checkboxes and radio buttons; a value of a type not handled here
        // becomes an empty string.
        std::string text = v.t == T_STRING ? to_utf8(v.s)
                           : v.t == T_BOOL ? (v.i ? "true" : "false")
                           : v.t == T_INT  ? std::to_string(v.i)
                                           : "";
        if (v.t == T_FLOAT)
        {
          char buf[64];
          snprintf(buf, sizeof(buf), "%g", v.f);
          text = buf;
        }
        op = "{\"k\":\"value\",\"p\":" + p + ",\"v\":" + json_string(text) + "}";
        break;
      }
      case Mutation::Insert:
      {
        std::string html;
        markup(n, html);
        // The element's last path part is its index among the parent's children, where the bridge
        // inserts it. The tag is sent beside the markup so that the bridge can create a bare
        // element when parsing the markup yields none.
        op = "{\"k\":\"insert\",\"p\":" + p + ",\"tag\":" + json_string(n->tag) + ",\"v\":" + json_string(html) + "}";
        break;
      }
      case Mutation::Detach: op = "{\"k\":\"detach\",\"p\":" + p + "}"; break;
    }
    // The mirror sees each operation with its path and kind and decides whether it has to reach
    // the view at all.
    if (mirror.needs(path, kind, name, op))
      ops.push_back(op);
  }

  // Reports the outer frame in bottom-left coordinates and the content size in cw and ch. With a
  // screen 1080 high and a frame 600 high starting 100 below the top, top is 1080 - 700 = 380 and
  // bottom is 980, so top is the lower edge.
  bool getFrame(SkRect &frame, int &cw, int &ch) override
  {
    int sw = 0, sh = 0;
    screen_size(&sw, &sh);
    gtk_window_get_size(GTK_WINDOW(window), &cw, &ch);
    GdkRectangle r{0, 0, cw, ch};
    if (GdkWindow *g = gtk_widget_get_window(window))
      gdk_window_get_frame_extents(g, &r);
    // A frame reported lower than its content is raised to the content height, which keeps the
    // title bar height computed in setFrame from going negative.
    if (r.height < ch)
      r.height = ch;
    frame.left = r.x;
    frame.right = r.x + r.width;
    frame.top = sh - (r.y + r.height); // screen coordinates with the origin at the bottom left
    frame.bottom = frame.top + r.height;
    return true;
  }

  // Takes the outer frame in the same bottom-left coordinates as getFrame. The title bar is the
  // frame height minus the content height: for a height of 600 and a title bar of 37, the view
  // gets 563. With y at 380 on a screen 1080 high, the window moves to 1080 - 380 - 600 = 100 from
  // the top.
  bool setFrame(int x, int y, int width, int height) override
  {
    SkRect f;
    int cw, ch;
    getFrame(f, cw, ch);
    int titleBar = (f.bottom - f.top) - ch;
    int sw = 0, sh = 0;
    screen_size(&sw, &sh);
    int contentH = height - titleBar;
    // The window is not resizable by the user, so its size follows the size request of the view; a
    // resize alone would not shrink it below that request.
    gtk_widget_set_size_request(GTK_WIDGET(view), width, contentH);
    gtk_window_resize(GTK_WINDOW(window), width, contentH);
    gtk_window_move(GTK_WINDOW(window), x, sh - y - height);
    return true;
  }

  void setTitle(const char *utf8) override { gtk_window_set_title(GTK_WINDOW(window), utf8); }

  void windowOp(unsigned op) override
  {
    switch (op)
    {
      case SWO_SHOW:
        // The web view was added but not shown, so the whole tree is shown here, not just the
        // window. Restoring and presenting afterwards also brings back a minimized or covered
        // window.
        gtk_widget_show_all(window);
        gtk_window_deiconify(GTK_WINDOW(window));
        gtk_window_present(GTK_WINDOW(window));
        break;
      case SWO_HIDE: gtk_widget_hide(window); break;
      case SWO_MINIMIZE: gtk_window_iconify(GTK_WINDOW(window)); break;
      default: break;
    }
  }

  bool isVisible() override { return gtk_widget_get_visible(window); }

  // The answer arrives asynchronously in on_rect, which logs it under the label. The label is
  // copied to the heap because the caller's string may be gone by then; on_rect deletes it.
  void queryRect(SkDomNode *n, const std::string &label) override
  {
    std::string script = "window.__sk ? __sk.rect(" + json_string(element_path(n)) + ") : '0 0 0 0'";
    std::string *tag = new std::string(label);
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, on_rect, tag);
  }

  // Answers the requests waiting for this URI, which can be several. It may run inside
  // request_resource, called from on_scheme, when the host delivers its data at once.
  void dataReady(const std::string &uri, const std::string &bytes) override
  {
    auto range = pendingRequests.equal_range(uri);
    std::vector<WebKitURISchemeRequest *> reqs;
    for (auto it = range.first; it != range.second; ++it)
      reqs.push_back(it->second);
    // The entries leave the map before any request is finished, so on_scheme no longer finds a
    // request that has been answered here.
    pendingRequests.erase(range.first, range.second);
    for (WebKitURISchemeRequest *r : reqs)
    {
      finish(r, bytes, mime_of(uri));
      g_object_unref(r);
    }
  }

  bool processPending() override
  {
    bool ran = false;
    for (int i = 0; i < MAX_GTK_ITERATIONS && gtk_events_pending(); i++)
    {
      gtk_main_iteration_do(FALSE);
      ran = true;
    }
    if (!views.empty() && std::find(views.begin(), views.end(), this) == views.end())
      return ran;
    if (loaded && !ops.empty())
    {
      // Operations go out in one script and in the order they were queued. Inserting or detaching
      // shifts the indices of later siblings, so a later path is right only after the earlier
      // operations ran.
      std::string script = "window.__sk && __sk.apply([";
      for (size_t i = 0; i < ops.size(); i++)
        script += (i ? "," : "") + ops[i];
      script += "])";
      ops.clear();
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      ran = true;
    }
    return ran;
  }

  // Shows a modal dialog and blocks until it is answered. Buttons are numbered from 1 in the order
  // given, and that number is the result.
  int showAlert(const char *message, const char *informative, const char *const *buttons, int count, int style,
    SciterAlertSizer *sizer) override
  {
    GtkMessageType type = style == 1 ? GTK_MESSAGE_INFO : style == 2 ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING;
    GtkWidget *dlg = gtk_message_dialog_new(GTK_WINDOW(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type, GTK_BUTTONS_NONE, "%s", message);
    // The informative text must be a valid string, empty when there is none. Both texts go through
    // "%s" so that percent signs in them are not read as formats.
    if (*informative)
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", informative);
    for (int i = 0; i < count; i++)
      gtk_dialog_add_button(GTK_DIALOG(dlg), buttons[i], i + 1);
    g_object_set_data(G_OBJECT(dlg), "sk-count", GINT_TO_POINTER(count));
    g_signal_connect(dlg, "key-press-event", G_CALLBACK(on_alert_key), nullptr);
    if (sizer)
    {
      GtkRequisition nat;
      gtk_widget_get_preferred_size(dlg, nullptr, &nat);
      int sw = 0, sh = 0;
      screen_size(&sw, &sh);
      // The size starts as the natural one, so a sizer that leaves it alone changes nothing; a
      // result with a zero or negative side is ignored.
      int ow = nat.width, oh = nat.height;
      sizer(float(nat.width), float(nat.height), float(sw), float(sh), &ow, &oh);
      if (ow > 0 && oh > 0)
        gtk_window_set_default_size(GTK_WINDOW(dlg), ow, oh);
    }
    int answer = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    // Closing the dialog without a button gives a negative GTK response, which is reported as 3,
    // the same number that Escape stands for.
    return answer >= 1 && answer <= count ? answer : 3;
  }

private:
  // Maps Return to button 1, a plain d to 2 and Escape to 3. With two buttons, Escape is
  // swallowed: 3 exceeds the count, and returning TRUE also keeps GTK's own Escape handling from
  // closing the dialog.
  static gboolean on_alert_key(GtkWidget *dlg, GdkEventKey *ev, gpointer)
  {
    int count = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dlg), "sk-count"));
    int button = ev->keyval == GDK_KEY_Return || ev->keyval == GDK_KEY_KP_Enter                 ? 1
                 : ev->keyval == GDK_KEY_d && !(ev->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) ? 2
                 : ev->keyval == GDK_KEY_Escape                                                 ? 3
                                                                                                : 0;
    if (!button)
      return FALSE;
    if (button <= count)
      gtk_dialog_response(GTK_DIALOG(dlg), button);
    return TRUE; // a key of a button that is not there does nothing
  }

  // Answers a request with bytes held in memory. g_bytes_new copies them, so the caller's string
  // may change or vanish while the view is still reading. Only the page itself passes a policy.
  static void finish(WebKitURISchemeRequest *r, const std::string &bytes, const char *mime, const char *csp = nullptr)
  {
    GBytes *b = g_bytes_new(bytes.data(), bytes.size());
    GInputStream *stream = g_memory_input_stream_new_from_bytes(b);
    WebKitURISchemeResponse *resp = webkit_uri_scheme_response_new(stream, gint64(bytes.size()));
    webkit_uri_scheme_response_set_content_type(resp, mime);
    if (csp)
    {
      // The response takes over the headers, so they are not freed here.
      SoupMessageHeaders *h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(h, "Content-Security-Policy", csp);
      webkit_uri_scheme_response_set_http_headers(resp, h);
    }
    webkit_uri_scheme_request_finish_with_response(r, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(b);
  }

  static void fail(WebKitURISchemeRequest *r)
  {
    GError *err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(r, err);
    g_error_free(err);
  }

  // Serves the page, then resources that the host already handed over, and asks the host only for
  // the rest. Addresses outside RES_PREFIX and requests for a window that is gone fail.
  static void on_scheme(WebKitURISchemeRequest *r, gpointer param)
  {
    GtkView *self = static_cast<GtkView *>(param);
    std::string uri = webkit_uri_scheme_request_get_uri(r);
    if (uri == PAGE_URI)
    {
      finish(r, self->pageMarkup, "text/html", CSP);
      return;
    }
    if (uri.compare(0, strlen(RES_PREFIX), RES_PREFIX) != 0 || !window_alive(self->w))
    {
      fail(r);
      return;
    }
    std::string original = pct_decode(uri.substr(strlen(RES_PREFIX)));
    auto have = self->w->loaded.find(original);
    if (have != self->w->loaded.end())
    {
      finish(r, have->second, mime_of(original));
      return;
    }
    // The request is referenced and stored before the host is asked, because the host may call
    // SciterDataReady during the call, and dataReady finds it only in this map.
    g_object_ref(r);
    self->pendingRequests.emplace(original, r);
    unsigned answer = request_resource(self->w, original);
    // The map is searched again since the call may have changed it. If the request is gone,
    // dataReady has answered and released it. If it is still there and the answer is LOAD_OK, it
    // stays until the data comes; with another answer it is failed and removed.
    auto range = self->pendingRequests.equal_range(original);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == r)
      {
        if (answer != LOAD_OK)
        {
          // refused or not found: the view gets nothing for it
          self->pendingRequests.erase(it);
          fail(r);
          g_object_unref(r);
        }
        break;
      }
  }

  // Decides navigations only; returning FALSE leaves other decisions, such as those on responses,
  // to WebKit's default.
  static gboolean on_policy(WebKitWebView *, WebKitPolicyDecision *d, WebKitPolicyDecisionType type, gpointer)
  {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
      return FALSE;
    WebKitNavigationAction *a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    if (uri && strcmp(uri, PAGE_URI) == 0)
      webkit_policy_decision_use(d);
    else
      webkit_policy_decision_ignore(d); // the page never navigates away
    return TRUE;
  }

  static void on_load(WebKitWebView *, WebKitLoadEvent ev, gpointer param)
  {
    if (ev != WEBKIT_LOAD_FINISHED)
      return;
    GtkView *self = static_cast<GtkView *>(param);
    // From here on processPending may send the operations gathered during the load.
    self->loaded = true;
    // A later pageLoaded resets loaded but not shownOnce, so the log line appears once per view.
    if (!self->shownOnce)
    {
      self->shownOnce = true;
      log_line("Page load finished"); // the first drawing of the page can follow
    }
  }

  static void on_rect(GObject *src, GAsyncResult *res, gpointer param)
  {
    std::string *label = static_cast<std::string *>(param);
    JSCValue *v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
    // A failed evaluation yields no value, and the label is then logged with an all-zero
    // rectangle, so a query still gets its line.
    std::string r = "0 0 0 0";
    if (v)
    {
      char *s = jsc_value_to_string(v);
      r = s;
      g_free(s);
      g_object_unref(v);
    }
    log_line("rect " + *label + " " + r);
    delete label;
  }

  // Receives what the bridge posts: event type, element path, button and text, joined by 0x1f. A
  // message that does not split into exactly four fields is dropped, as is one whose path no
  // longer leads to an element.
  static void on_message(WebKitUserContentManager *, WebKitJavascriptResult *result, gpointer param)
  {
    GtkView *self = static_cast<GtkView *>(param);
    JSCValue *v = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(v) || !window_alive(self->w) || !self->w->root)
      return;
    char *raw = jsc_value_to_string(v);
    std::string msg = raw;
    g_free(raw);
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t i = 0; i <= msg.size(); i++)
      if (i == msg.size() || msg[i] == '\x1f')
      {
        f.push_back(msg.substr(start, i - start));
        start = i + 1;
      }
    if (f.size() != 4)
      return;
    // Walks the path down from the root: "1/0" is the root's second element child, then that one's
    // first. An empty path is the root itself.
    SkDomNode *n = self->w->root;
    if (!f[1].empty())
    {
      size_t p = 0;
      while (n && p <= f[1].size())
      {
        size_t e = f[1].find('/', p);
        if (e == std::string::npos)
          e = f[1].size();
        unsigned idx = unsigned(strtoul(f[1].substr(p, e - p).c_str(), nullptr, 10));
        SkDomNode *next = nullptr;
        // Only elements use up the index, as the bridge counts with children, which leaves out
        // text nodes. The && order matters: idx must not drop for a text node.
        for (SkDomNode *c : n->children)
          if (c->type == NT_ELEMENT && idx-- == 0)
          {
            next = c;
            break;
          }
        n = next;
        p = e + 1;
      }
    }
    if (!n)
      return;
    unsigned button = unsigned(strtoul(f[2].c_str(), nullptr, 10));
    if (f[0] == "click")
      user_click(n, button);
    else if (f[0] == "enter")
      user_mouse(n, MOUSE_ENTER, 0);
    else if (f[0] == "leave")
      user_mouse(n, MOUSE_LEAVE, 0);
    else if (f[0] == "input")
      user_input(n, f[3]);
    else if (f[0] == "select")
      user_select(n, f[3]);
  }

  // Offers key combinations to the window's key sink. The letter is lowered and Shift is reported
  // apart, so Ctrl+Shift+A arrives as 'a' with both flags. Without a sink, or when the sink
  // declines, FALSE lets GTK pass the key on to the page.
  static gboolean on_key(GtkWidget *, GdkEventKey *ev, gpointer param)
  {
    GtkView *self = static_cast<GtkView *>(param);
    unsigned mods = (ev->state & GDK_SHIFT_MASK ? SKEY_SHIFT : 0) | (ev->state & GDK_CONTROL_MASK ? SKEY_CONTROL : 0) |
                    (ev->state & GDK_MOD1_MASK ? SKEY_ALT : 0);
    guint32 ch = gdk_keyval_to_unicode(gdk_keyval_to_lower(ev->keyval));
    if (ev->keyval == GDK_KEY_F5)
      ch = 0xF708; // the function-key character of key equivalents
    if (!ch || (!(mods & (SKEY_CONTROL | SKEY_ALT)) && ev->keyval != GDK_KEY_F5))
      return FALSE; // plain typing belongs to the page
    return self->w->keySink && self->w->keySink(ch, mods, self->w->keySinkParam);
  }

  Window *w;
  WebKitWebContext *context;
  WebKitUserContentManager *ucm;
  WebKitWebView *view;
  GtkWidget *window;
  std::string pageMarkup;
  // JSON operations in the order of the model's changes, waiting for processPending.
  std::vector<std::string> ops;
  ViewMirror mirror;
  bool loaded = false;
  bool shownOnce = false;
  // Requests the host has yet to answer, by original URI, each with a reference held. A multimap,
  // since the view can ask for the same URI more than once.
  std::multimap<std::string, WebKitURISchemeRequest *> pendingRequests;
};
} // namespace

std::unique_ptr<Renderer> make_gtk_renderer(Window *w)
{
  if (!ensure_gtk())
  {
    log_line("Couldn't open display, running headless");
    return nullptr;
  }
  return std::unique_ptr<Renderer>(new GtkView(w));
}

// Waits until the display has events, fd is readable or ms have passed, and dispatches what the
// loop has ready. Returns false without waiting when no display was opened or another thread owns
// the loop; true does not tell which of the events ended the wait.
bool wait_on_display(int fd, unsigned ms)
{
  if (!gtkReady)
    return false;
  // One turn of the display's loop by hand, with FD polled beside its own: a source attached for the
  // wait would wake the loop itself and end the wait at once.
  GMainContext *ctx = g_main_context_default();
  if (!g_main_context_acquire(ctx))
    return false;
  gint priority = 0;
  g_main_context_prepare(ctx, &priority);
  static std::vector<GPollFD> fds(16);
  gint timeout = -1;
  gint n;
  // One slot less than the size is offered, so that fd always fits behind the loop's own entries.
  // The query returns how many it needs; if that leaves no spare slot, the array grows and the
  // query is repeated.
  while ((n = g_main_context_query(ctx, priority, &timeout, fds.data(), gint(fds.size() - 1))) >= gint(fds.size()))
    fds.resize(size_t(n) + 1);
  fds[size_t(n)] = GPollFD{fd, G_IO_IN, 0};
  // The shorter wait wins: a loop timer due in 40 ms beats an ms of 100. A negative timeout means
  // the loop has no deadline, so ms applies.
  if (timeout < 0 || unsigned(timeout) > ms)
    timeout = gint(ms);
  g_poll(fds.data(), guint(n + 1), timeout);
  // Only the loop's own n entries are checked; fd lies behind them and is left to the caller.
  if (g_main_context_check(ctx, priority, fds.data(), n))
    g_main_context_dispatch(ctx);
  g_main_context_release(ctx);
  return true;
}

// Gives the size of the primary monitor, or of the first one where the display names no primary.
// On false, width and height are left untouched, which is why the callers here set them to 0
// first.
SBOOL screen_size(int *width, int *height)
{
  if (!ensure_gtk())
    return false;
  GdkDisplay *d = gdk_display_get_default();
  GdkMonitor *m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  if (!m && d && gdk_display_get_n_monitors(d) > 0)
    m = gdk_display_get_monitor(d, 0);
  if (!m)
    return false;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  *width = r.width;
  *height = r.height;
  return true;
}
} // namespace skengine
