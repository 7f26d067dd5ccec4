#pragma once
// The HTML engine's call table and records, as the launcher uses them. The
// engine is a shared library loaded at run time; its export "SciterAPI"
// answers this table. The layout is this project's own: add entries only at the
// end and bump SCITER_API_VERSION when the table changes.
#include <stddef.h>
#include <stdint.h>

typedef struct SkDomNode *HELEMENT;
typedef struct SkDomNode *HNODE;
typedef struct SkEngineWindow *HWINDOW;
typedef int SBOOL;

enum
{
  SCITER_API_VERSION = 1,
};

// DOM call results.
enum
{
  SCDOM_OK = 0,
  SCDOM_INVALID_HWND = 1,
  SCDOM_INVALID_HANDLE = 2,
  SCDOM_PASSIVE_HANDLE = 3,
  SCDOM_INVALID_PARAMETER = 4,
  SCDOM_OPERATION_FAILED = 5,
  SCDOM_OK_NOT_HANDLED = -1,
};

// Value results and types.
enum
{
  HV_OK = 0,
  HV_BAD_PARAMETER = 1,
  HV_INCOMPATIBLE_TYPE = 2,
};
enum
{
  T_UNDEFINED = 0,
  T_NULL = 1,
  T_BOOL = 2,
  T_INT = 3,
  T_FLOAT = 4,
  T_STRING = 5,
  T_ARRAY = 6,
  T_MAP = 7,
};

// A typed value; the string payload belongs to the engine and is freed by
// ValueClear. Initialise with ValueInit before use.
struct VALUE
{
  uint32_t t;
  int32_t i;
  double f;
  char16_t *s;
  uint32_t len;
};

typedef void LPCWSTR_RECEIVER(const char16_t *str, unsigned num_chars, void *param);
typedef void LPCSTR_RECEIVER(const char *str, unsigned num_chars, void *param);
typedef void LPCBYTE_RECEIVER(const uint8_t *bytes, unsigned num_bytes, void *param);
// Answers true to stop the enumeration.
typedef SBOOL SciterElementCallback(HELEMENT he, void *param);

// Window flags of SciterCreateWindow.
enum
{
  SW_CHILD = 1,
  SW_TITLEBAR = 2,
  SW_RESIZEABLE = 4,
  SW_TOOL = 8,
  SW_CONTROLS = 0x10,
  SW_MAIN = 0x80,
  SW_POPUP = 0x100,
};

struct SkRect
{
  int left, top, right, bottom;
};

// Host callback notifications.
enum
{
  SC_LOAD_DATA = 1,
  SC_DATA_LOADED = 2,
  SC_ATTACH_BEHAVIOR = 4,
};
enum
{
  LOAD_OK = 0,
  LOAD_DISCARD = 1,
  LOAD_DELAYED = 2,
  LOAD_MYSELF = 3,
};

typedef SBOOL ElementEventProc(void *tag, HELEMENT he, unsigned evtg, void *prms);

struct SCITER_CALLBACK_NOTIFICATION
{
  unsigned code;
  HWINDOW hwnd;
};
struct SCN_LOAD_DATA
{
  unsigned code;
  HWINDOW hwnd;
  const char16_t *uri;
  const uint8_t *outData;
  unsigned outDataSize;
  unsigned dataType;
  void *requestId;
};
struct SCN_ATTACH_BEHAVIOR
{
  unsigned code;
  HWINDOW hwnd;
  HELEMENT element;
  const char *behaviorName;
  ElementEventProc *elementProc;
  void *elementTag;
};
typedef unsigned SciterHostCallback(SCITER_CALLBACK_NOTIFICATION *pns, void *callbackParam);

// Event groups.
enum
{
  HANDLE_INITIALIZATION = 0,
  HANDLE_MOUSE = 1,
  HANDLE_KEY = 2,
  HANDLE_FOCUS = 4,
  HANDLE_TIMER = 0x10,
  HANDLE_BEHAVIOR_EVENT = 0x100,
  SUBSCRIPTIONS_REQUEST = 0xFFFFFFFF,
};

// Phase flags carried in a command.
enum
{
  SINKING = 0x8000,
  HANDLED = 0x10000,
};

enum
{
  BEHAVIOR_DETACH = 0,
  BEHAVIOR_ATTACH = 1,
};
struct INITIALIZATION_PARAMS
{
  unsigned cmd;
};

enum
{
  MOUSE_ENTER = 0,
  MOUSE_LEAVE = 1,
  MOUSE_MOVE = 2,
  MOUSE_UP = 3,
  MOUSE_DOWN = 4,
  MOUSE_DCLICK = 5,
  MOUSE_WHEEL = 6,
  MOUSE_CLICK = 0xFF,
};
enum
{
  MAIN_MOUSE_BUTTON = 1,
  PROP_MOUSE_BUTTON = 2,
  MIDDLE_MOUSE_BUTTON = 4,
};
struct SkPoint
{
  int x, y;
};
struct MOUSE_PARAMS
{
  unsigned cmd;
  HELEMENT target;
  SkPoint pos;
  SkPoint pos_view;
  unsigned button_state;
  unsigned alt_state;
};

enum
{
  KEY_DOWN = 0,
  KEY_UP = 1,
  KEY_CHAR = 2,
};
struct KEY_PARAMS
{
  unsigned cmd;
  HELEMENT target;
  unsigned key_code;
  unsigned alt_state;
};

enum
{
  FOCUS_OUT = 0,
  FOCUS_IN = 1,
  FOCUS_GOT = 2,
  FOCUS_LOST = 3,
  FOCUS_REQUEST = 4,
  FOCUS_ADVANCE_REQUEST = 5,
};
struct FOCUS_PARAMS
{
  unsigned cmd;
  HELEMENT target;
  SBOOL by_mouse_click;
  SBOOL cancel;
};

struct TIMER_PARAMS
{
  uintptr_t timerId;
};

enum
{
  BUTTON_CLICK = 0,
  BUTTON_PRESS = 1,
  BUTTON_STATE_CHANGED = 2,
  EDIT_VALUE_CHANGING = 3,
  EDIT_VALUE_CHANGED = 4,
  SELECT_SELECTION_CHANGED = 5,
};
struct BEHAVIOR_EVENT_PARAMS
{
  unsigned cmd;
  HELEMENT heTarget;
  HELEMENT he;
  uintptr_t reason;
};

// Element state bits.
enum
{
  STATE_LINK = 0x1,
  STATE_HOVER = 0x2,
  STATE_ACTIVE = 0x4,
  STATE_FOCUS = 0x8,
  STATE_VISITED = 0x10,
  STATE_CURRENT = 0x20,
  STATE_CHECKED = 0x40,
  STATE_DISABLED = 0x80,
  STATE_READONLY = 0x100,
  STATE_EXPANDED = 0x200,
  STATE_COLLAPSED = 0x400,
  STATE_INCOMPLETE = 0x800,
  STATE_ANIMATING = 0x1000,
  STATE_FOCUSABLE = 0x2000,
  STATE_ANCHOR = 0x4000,
  STATE_SYNTHETIC = 0x8000,
  STATE_OWNS_POPUP = 0x10000,
  STATE_TABFOCUS = 0x20000,
  STATE_EMPTY = 0x40000,
  STATE_BUSY = 0x80000,
  STATE_DRAG_OVER = 0x100000,
  STATE_DROP_TARGET = 0x200000,
  STATE_MOVING = 0x400000,
  STATE_COPYING = 0x800000,
  STATE_DRAG_SOURCE = 0x1000000,
  STATE_DROP_MARKER = 0x2000000,
  STATE_PRESSED = 0x4000000,
  STATE_POPUP = 0x8000000,
  STATE_IS_LTR = 0x10000000,
  STATE_IS_RTL = 0x20000000,
};

// Where SciterSetElementHtml puts the markup.
enum
{
  SIH_REPLACE_CONTENT = 0,
  SIH_INSERT_AT_START = 1,
  SIH_APPEND_AFTER_LAST = 2,
  SOH_REPLACE = 3,
  SOH_INSERT_BEFORE = 4,
  SOH_INSERT_AFTER = 5,
};

enum
{
  NT_ELEMENT = 0,
  NT_TEXT = 1,
  NT_COMMENT = 2,
};

// Control kinds of SciterControlGetType.
enum
{
  CTL_NO = 0,
  CTL_UNKNOWN = 1,
  CTL_EDIT = 2,
  CTL_NUMERIC = 3,
  CTL_CLICKABLE = 4,
  CTL_BUTTON = 5,
  CTL_CHECKBOX = 6,
  CTL_RADIO = 7,
  CTL_SELECT_SINGLE = 8,
  CTL_SELECT_MULTIPLE = 9,
  CTL_DD_SELECT = 10,
  CTL_TEXTAREA = 11,
  CTL_HTMLAREA = 12,
  CTL_PASSWORD = 13,
  CTL_PROGRESS = 14,
  CTL_SLIDER = 15,
  CTL_HYPERLINK = 16,
  CTL_FORM = 17,
  CTL_HIDDEN = 18,
  CTL_LABEL = 19,
  CTL_IMAGE = 20,
};

// Own window operations (SciterWindowOp): the platform window around the view.
enum
{
  SWO_SHOW = 1,
  SWO_HIDE = 2,
  SWO_MINIMIZE = 3,
};

// Own log sink: the engine writes its notices through it (the host's log).
typedef void SciterLogSink(const char *line, void *param);
// Own key sink: key input from the window, offered to the host's menu before
// the page sees it. Answers true when the host used the key.
typedef SBOOL SciterKeySink(unsigned character, unsigned modifiers, void *param);
enum
{
  SKEY_SHIFT = 1,
  SKEY_CONTROL = 2,
  SKEY_ALT = 4,
};

// Own alert sizing: the laid-out size and the screen's in, the size to use out.
typedef void SciterAlertSizer(float w, float h, float screenW, float screenH, int *outW, int *outH);

struct ISciterAPI
{
  uint32_t version;

  // window
  HWINDOW (*SciterCreateWindow)(unsigned creationFlags, const SkRect *frame, void *delegate, void *delegateParam, HWINDOW parent);
  void (*SciterSetCallback)(HWINDOW hwnd, SciterHostCallback *cb, void *cbParam);
  SBOOL (*SciterLoadHtml)(HWINDOW hwnd, const uint8_t *html, unsigned htmlSize, const char16_t *baseUrl);
  unsigned (*SciterGetMinWidth)(HWINDOW hwnd);
  unsigned (*SciterGetMinHeight)(HWINDOW hwnd, unsigned width);
  SBOOL (*SciterDataReady)(HWINDOW hwnd, const char16_t *uri, const uint8_t *data, unsigned dataLength);
  int (*SciterWindowAttachEventHandler)(HWINDOW hwnd, ElementEventProc *pep, void *thisPtr, unsigned subscription);
  int (*SciterWindowDetachEventHandler)(HWINDOW hwnd, ElementEventProc *pep, void *thisPtr);

  // elements
  int (*SciterGetRootElement)(HWINDOW hwnd, HELEMENT *phe);
  int (*SciterSelectElements)(HELEMENT he, const char *cssSelectors, SciterElementCallback *cb, void *param);
  int (*Sciter_UseElement)(HELEMENT he);
  int (*Sciter_UnuseElement)(HELEMENT he);
  int (*SciterGetParentElement)(HELEMENT he, HELEMENT *pParent);
  int (*SciterGetChildrenCount)(HELEMENT he, unsigned *count);
  int (*SciterGetNthChild)(HELEMENT he, unsigned n, HELEMENT *phe);
  int (*SciterGetElementType)(HELEMENT he, const char **pType);
  int (*SciterGetElementTypeCB)(HELEMENT he, LPCSTR_RECEIVER *rcv, void *param);
  int (*SciterGetAttributeByNameCB)(HELEMENT he, const char *name, LPCWSTR_RECEIVER *rcv, void *param);
  int (*SciterSetAttributeByName)(HELEMENT he, const char *name, const char16_t *value);
  int (*SciterGetAttributeCount)(HELEMENT he, unsigned *count);
  int (*SciterGetNthAttributeNameCB)(HELEMENT he, unsigned n, LPCSTR_RECEIVER *rcv, void *param);
  int (*SciterGetNthAttributeValueCB)(HELEMENT he, unsigned n, LPCWSTR_RECEIVER *rcv, void *param);
  int (*SciterGetStyleAttributeCB)(HELEMENT he, const char *name, LPCWSTR_RECEIVER *rcv, void *param);
  int (*SciterSetStyleAttribute)(HELEMENT he, const char *name, const char16_t *value);
  int (*SciterSetElementText)(HELEMENT he, const char16_t *utf16, unsigned length);
  int (*SciterSetElementHtml)(HELEMENT he, const uint8_t *html, unsigned htmlLength, unsigned where);
  int (*SciterGetElementState)(HELEMENT he, unsigned *pstateBits);
  int (*SciterSetElementState)(HELEMENT he, unsigned stateBitsToSet, unsigned stateBitsToClear, SBOOL updateView);
  int (*SciterCreateElement)(const char *tagname, const char16_t *textOrNull, HELEMENT *phe);
  int (*SciterInsertElement)(HELEMENT he, HELEMENT hparent, unsigned index);
  int (*SciterDetachElement)(HELEMENT he);
  int (*SciterUpdateElement)(HELEMENT he, SBOOL andForceRender);
  int (*SciterSetTimer)(HELEMENT he, unsigned milliseconds, uintptr_t timerId);
  int (*SciterControlGetType)(HELEMENT he, unsigned *pType);
  int (*SciterAttachEventHandler)(HELEMENT he, ElementEventProc *pep, void *tag);
  int (*SciterDetachEventHandler)(HELEMENT he, ElementEventProc *pep, void *tag);

  // nodes
  int (*SciterNodeCastFromElement)(HELEMENT he, HNODE *phn);
  int (*SciterNodeCastToElement)(HNODE hn, HELEMENT *phe);
  int (*SciterNodeChildrenCount)(HNODE hn, unsigned *pn);
  int (*SciterNodeNthChild)(HNODE hn, unsigned n, HNODE *phn);
  int (*SciterNodeType)(HNODE hn, unsigned *pNodeType);
  int (*SciterNodeGetText)(HNODE hn, LPCWSTR_RECEIVER *rcv, void *param);

  // values
  unsigned (*ValueInit)(VALUE *pval);
  unsigned (*ValueClear)(VALUE *pval);
  unsigned (*ValueIntData)(const VALUE *pval, int32_t *pData);
  unsigned (*ValueIntDataSet)(VALUE *pval, int32_t data, unsigned type);
  unsigned (*ValueFloatData)(const VALUE *pval, double *pData);
  unsigned (*ValueFloatDataSet)(VALUE *pval, double data);
  unsigned (*ValueStringData)(const VALUE *pval, const char16_t **pChars, unsigned *pNumChars);
  unsigned (*ValueStringDataSet)(VALUE *pval, const char16_t *chars, unsigned numChars);
  int (*SciterGetValue)(HELEMENT he, VALUE *pval);
  int (*SciterSetValue)(HELEMENT he, const VALUE *pval);

  // own entries: the host's loop, test control and the platform window
  // Runs due element timers and the renderer's pending work; answers whether
  // anything ran. The host's loop calls it every pass.
  SBOOL (*SciterProcessPending)();
  // Clock of the element timers (ms, monotonic); null restores the real one.
  void (*SciterSetClock)(uint64_t (*nowMs)());
  void (*SciterSetLogSink)(SciterLogSink *sink, void *param);
  void (*SciterSetKeySink)(HWINDOW hwnd, SciterKeySink *sink, void *param);
  // One control command ("click SEL [BUTTON]", "down SEL", "up SEL",
  // "enter SEL", "leave SEL", "move SEL", "input SEL TEXT", "select SEL VALUE",
  // "dump", "rect SEL"); replies go to RCV. Answers 0 done, 1 unknown command,
  // 2 bad arguments or nothing matched.
  int (*SciterControl)(HWINDOW hwnd, const char *line, LPCSTR_RECEIVER *rcv, void *param);
  // Bytes handed to SciterDataReady for URI; answers false when none arrived.
  SBOOL (*SciterGetLoadedData)(HWINDOW hwnd, const char16_t *uri, LPCBYTE_RECEIVER *rcv, void *param);
  // Whether the window is drawn on a display (false: headless model only).
  SBOOL (*SciterWindowIsRendered)(HWINDOW hwnd);
  // Platform window: frame in screen coordinates (origin bottom left), the
  // content area, the title, show/hide/minimise and the screen's size.
  SBOOL (*SciterWindowGetFrame)(HWINDOW hwnd, SkRect *frame, int *contentWidth, int *contentHeight);
  SBOOL (*SciterWindowSetFrame)(HWINDOW hwnd, int x, int y, int width, int height);
  SBOOL (*SciterWindowSetTitle)(HWINDOW hwnd, const char *utf8);
  SBOOL (*SciterWindowOp)(HWINDOW hwnd, unsigned op);
  SBOOL (*SciterWindowIsVisible)(HWINDOW hwnd);
  SBOOL (*SciterGetScreenSize)(int *width, int *height);
  // Windows created after this call are drawn on a display when ON and one
  // opens (default off: the headless model only).
  void (*SciterSetRendering)(SBOOL on);
  // A modal alert over a drawn window: buttons answer Return, "d" and Escape
  // by position; SIZER (may be null) sizes it. Answers the 1-based button
  // chosen, 3 when closed otherwise, 0 when the window is not drawn.
  int (*SciterShowAlert)(HWINDOW hwnd, const char *message, const char *informative, const char *const *buttons, int count,
    int style, SciterAlertSizer *sizer);
  // The host's loop between two passes: waits until FD is readable, the display or a drawn page has work,
  // an element timer is due or MAX_MS have passed, whichever comes first. Takes nothing from FD.
  void (*SciterWaitPending)(int fd, unsigned maxMs);
};

typedef const ISciterAPI *(*SciterApiFunc)();

#ifdef __cplusplus
namespace sciter
{
// Base of a page event handler: the element procedure hands each event group
// to one virtual operation. Every operation answers whether it handled the
// event; the defaults handle nothing.
class event_handler
{
public:
  virtual ~event_handler() {}
  virtual void attached(HELEMENT) {}
  virtual void detached(HELEMENT) {}
  virtual bool subscription(HELEMENT, unsigned &event_groups)
  {
    event_groups = HANDLE_MOUSE | HANDLE_KEY | HANDLE_FOCUS | HANDLE_TIMER | HANDLE_BEHAVIOR_EVENT;
    return true;
  }
  virtual bool handle_mouse(HELEMENT, MOUSE_PARAMS &) { return false; }
  virtual bool handle_key(HELEMENT, KEY_PARAMS &) { return false; }
  virtual bool handle_focus(HELEMENT, FOCUS_PARAMS &) { return false; }
  virtual bool handle_timer(HELEMENT, TIMER_PARAMS &) { return false; }
  virtual bool handle_event(HELEMENT, BEHAVIOR_EVENT_PARAMS &) { return false; }

  static SBOOL element_proc(void *tag, HELEMENT he, unsigned evtg, void *prms)
  {
    event_handler *self = static_cast<event_handler *>(tag);
    switch (evtg)
    {
      case SUBSCRIPTIONS_REQUEST: return self->subscription(he, *static_cast<unsigned *>(prms));
      case HANDLE_INITIALIZATION:
        if (static_cast<INITIALIZATION_PARAMS *>(prms)->cmd == BEHAVIOR_ATTACH)
          self->attached(he);
        else
          self->detached(he);
        return true;
      case HANDLE_MOUSE: return self->handle_mouse(he, *static_cast<MOUSE_PARAMS *>(prms));
      case HANDLE_KEY: return self->handle_key(he, *static_cast<KEY_PARAMS *>(prms));
      case HANDLE_FOCUS: return self->handle_focus(he, *static_cast<FOCUS_PARAMS *>(prms));
      case HANDLE_TIMER: return self->handle_timer(he, *static_cast<TIMER_PARAMS *>(prms));
      case HANDLE_BEHAVIOR_EVENT: return self->handle_event(he, *static_cast<BEHAVIOR_EVENT_PARAMS *>(prms));
      default: return false;
    }
  }
};

// Makes the handler of a named page behaviour ("behavior:NAME" in a style).
class behavior_factory
{
public:
  explicit behavior_factory(const char *name) : name(name) {}
  virtual ~behavior_factory() {}
  virtual event_handler *create(HELEMENT he) = 0;
  const char *name;
};
} // namespace sciter
#endif
