// The session-bus tray: a status-notifier item with a menu (the icon), registered with the
// status-notifier watcher, and desktop notifications (the notices). A click on the icon or a
// menu choice is a method call from the host that draws the icon; a click on a notice is a
// signal of the notification service.
#include <gio/gio.h>

#include <map>
#include <string>

#include "cmd/kelvor-desktop/toast.h"
#include "cmd/kelvor-desktop/tray.h"
#include "platform/spawn.h"

namespace kelvor::companion {

namespace {

using desktopbridge::Message;

// Object path where the status-notifier item is exported; the watcher is given the bus name, and
// hosts find the item at this path under that name.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Object path of the menu object; the item's Menu property returns it so the host knows where to
// ask for the menu.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
// Interval of the re-registration timer started by readd() when a watcher refuses the item.
constexpr guint kRetryMs = 5000;

// add() registers interfaces[0] as the item and interfaces[1] as the menu, so the two interfaces
// must stay in this order.
constexpr const char* kIntrospection = R"xml(<node>
<interface name="org.kde.StatusNotifierItem">
  <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <signal name="NewIcon"/>
  <signal name="NewStatus"><arg type="s"/></signal>
</interface>
<interface name="com.canonical.dbusmenu">
  <method name="GetLayout">
    <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
    <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg type="ai" direction="in"/><arg type="as" direction="in"/>
    <arg type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
  </method>
  <method name="Event">
    <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
    <arg type="u" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
  </method>
  <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
  <method name="AboutToShowGroup">
    <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
  </method>
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
</interface>
</node>)xml";

// The menu, built anew for every request: "Open Kelvor", "Disconnect", "Quit".
struct MenuItem {
  // Menu item id in the dbusmenu tree; 0 is the root, so the items start at 1.
  int id;
  const char* label;
  // Message kind that choose() sends when this item is clicked.
  std::string_view kind;
};
constexpr MenuItem kMenu[] = {
    {1, "Open Kelvor", desktopbridge::kOpen},
    {2, "Disconnect", desktopbridge::kDisconnect},
    {3, "Quit", desktopbridge::kQuit},
};

// Builds a floating a{sv} for one menu id: the root (0) gets children-display "submenu", an id of
// kMenu gets its label, and any other id gets an empty dictionary. For example, id 2 gives
// {"label": "Disconnect"} and id 7 gives {}.
GVariant* itemProperties(int id) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  }
  for (const auto& m : kMenu) {
    if (m.id == id) g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(m.label));
  }
  return g_variant_builder_end(&props);
}

// Returns (revision, root) with a fixed revision of 1, because the menu's contents never change;
// the root is id 0 with every kMenu item as a child that has no children of its own.
GVariant* layout() {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  for (const auto& m : kMenu) {
    // The "@" conversions consume the floating values from itemProperties and g_variant_new_array,
    // so nothing here needs an unref.
    GVariant* child = g_variant_new("(i@a{sv}@av)", m.id, itemProperties(m.id),
                                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
    g_variant_builder_add(&children, "v", child);
  }
  return g_variant_new("(u(i@a{sv}@av))", 1u, 0, itemProperties(0),
                       g_variant_builder_end(&children));
}

class BusTray : public Tray {
 public:
  // Takes over the caller's reference to bus, which the destructor drops.
  BusTray(GDBusConnection* bus, SendFunc send, bool portable)
      : bus_(bus), send_(std::move(send)), portable_(portable) {
    // The process id makes the name unique per process, e.g. pid 4242 gives
    // "org.kde.StatusNotifierItem-4242-1".
    busName_ = "org.kde.StatusNotifierItem-" + std::to_string(platform::currentProcessId()) + "-1";
  }

  ~BusTray() override {
    // remove() comes first so that registrations, subscriptions and the name are released while
    // bus_ is still referenced.
    remove();
    g_object_unref(bus_);
  }

  bool present() const override { return present_; }

  // Exports both objects before claiming the name and registering with the watcher, so the item
  // already answers when a host queries it. On a failed step, the handles set so far stay in the
  // fields, and remove() (which the destructor also runs) undoes them.
  Error add() override {
    GError* err = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (!node_) return failAdd(err);
    // One read-only vtable serves both objects: onMethod tells them apart by interface name,
    // `this` travels as user data, and there is no set-property handler.
    static const GDBusInterfaceVTable vtable = {
        &BusTray::onMethod, &BusTray::onProperty, nullptr, {}};
    itemReg_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable,
                                                 this, nullptr, &err);
    if (!itemReg_) return failAdd(err);
    menuReg_ = g_dbus_connection_register_object(bus_, kMenuPath, node_->interfaces[1], &vtable,
                                                 this, nullptr, &err);
    if (!menuReg_) return failAdd(err);
    // Synchronous, with a 2-second timeout; add() fails if the bus does not answer in time.
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", busName_.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (!owned) return failAdd(err);
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    // A reply of 1 means this connection is now the primary owner; any other reply means the name
    // is held elsewhere.
    if (reply != 1) return failAdd(nullptr);
    // remove() releases the name only when this flag is set.
    ownsName_ = true;
    // No watcher (a desktop without a tray): the companion stays without its icon, and the
    // watch below puts the icon in place when a watcher appears.
    present_ = registerItem();
    // setPresent() compares against reported_, so only later changes reach send_.
    reported_ = present_;  // the caller reports the first state
    // Both notification signals go to onNoticeSignal, which tells them apart by signal name.
    actionSub_ = g_dbus_connection_signal_subscribe(bus_, kNotifyName, kNotifyName, "ActionInvoked",
                                                    kNotifyPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    &BusTray::onNoticeSignal, this, nullptr);
    closedSub_ = g_dbus_connection_signal_subscribe(
        bus_, kNotifyName, kNotifyName, "NotificationClosed", kNotifyPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &BusTray::onNoticeSignal, this, nullptr);
    // The watch reports the watcher's initial state once and then every change; onWatcherAppeared
    // skips that first report when registerItem() already succeeded.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &BusTray::onWatcherAppeared,
                                            &BusTray::onWatcherVanished, this, nullptr);
    return {};
  }

  // The action key "default" is what the notification spec uses for clicking the notice itself, so
  // a notice with an Action becomes clickable.
  std::string show(const Message& n) override {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (!n.Action.empty()) {
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "Open");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Urgency 1 is the spec's normal level.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    if (portable_) {
      // The portable edition shows the quiet kind of notice (a balloon on Windows).
      g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    }
    // The body is escaped only for servers that read markup, e.g. "a<b" becomes "a&lt;b"; the
    // title is only cleaned.
    std::string title = cleanText(n.Title), body = cleanText(n.Body);
    if (markup()) body = xmlEscape(body);
    GError* err = nullptr;
    // Arguments: app name, replaces-id 0 (a new notice), no icon, title, body, actions, hints, and
    // expiry -1 (the server's default); g_variant_new ends both builders.
    GVariant* r = g_dbus_connection_call_sync(
        bus_, kNotifyName, kNotifyPath, kNotifyName, "Notify",
        g_variant_new("(susssasa{sv}i)", kTip, 0u, "", title.c_str(), body.c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) return "show notification: " + takeError(err);
    guint32 id = 0;
    g_variant_get(r, "(u)", &id);
    g_variant_unref(r);
    // Only notices with an action are tracked, so clicks on other notices find no entry in
    // onNoticeSignal and are dropped.
    if (!n.Action.empty()) notices_[id] = n.Action;
    return {};
  }

  // Every handle is zeroed after release, so a second call (the destructor after an explicit
  // remove) does nothing. The timer and the watch stop first, so no callback can re-register the
  // item during teardown.
  void remove() override {
    if (retry_) g_source_remove(retry_);
    if (watch_) g_bus_unwatch_name(watch_);
    if (actionSub_) g_dbus_connection_signal_unsubscribe(bus_, actionSub_);
    if (closedSub_) g_dbus_connection_signal_unsubscribe(bus_, closedSub_);
    if (itemReg_) g_dbus_connection_unregister_object(bus_, itemReg_);
    if (menuReg_) g_dbus_connection_unregister_object(bus_, menuReg_);
    if (node_) g_dbus_node_info_unref(node_);
    retry_ = watch_ = actionSub_ = closedSub_ = itemReg_ = menuReg_ = 0;
    node_ = nullptr;
    if (ownsName_) {
      // The reply is ignored, and the flush sends the release out before the connection can be
      // dropped.
      g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "ReleaseName",
                                  g_variant_new("(s)", busName_.c_str()), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }
    present_ = ownsName_ = false;
  }

 private:
  // Takes ownership of err and frees it; a null err gives "unknown error".
  static std::string takeError(GError* err) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
  }

  // Frees err; every failure of add() gives the same fixed error, and GLib's message is dropped.
  Error failAdd(GError* err) {
    if (err) g_error_free(err);
    return Error::make(kTrayAddError);
  }

  // Any error or timeout (2 s), including no watcher on the bus, counts as a refusal.
  bool registerItem() {
    GVariant* r = g_dbus_connection_call_sync(bus_, kWatcherName, "/StatusNotifierWatcher",
                                              kWatcherName, "RegisterStatusNotifierItem",
                                              g_variant_new("(s)", busName_.c_str()), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }

  // Whether the notification service reads markup in bodies (asked once).
  bool markup() {
    // Only a successful answer is cached; a failed call leaves markupKnown_ false, treats the
    // server as markup-free this time, and asks again on the next show().
    if (markupKnown_) return markup_;
    GVariant* r = g_dbus_connection_call_sync(bus_, kNotifyName, kNotifyPath, kNotifyName,
                                              "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return false;
    markupKnown_ = true;
    GVariantIter* it = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(r, "(as)", &it);
    // "&s" borrows each string; g_variant_iter_loop releases it at the next step.
    while (g_variant_iter_loop(it, "&s", &cap)) {
      if (std::string_view(cap) == "body-markup") markup_ = true;
    }
    g_variant_iter_free(it);
    g_variant_unref(r);
    return markup_;
  }

  // Reports a change of the icon's presence once.
  void setPresent(bool present) {
    // present_ always follows the latest state, while a message goes out only on a change. If
    // reported_ is true, a first loss sends "unready" and a second loss sends nothing.
    present_ = present;
    if (present == reported_) return;
    reported_ = present;
    send_(Message{std::string(present ? desktopbridge::kReady : desktopbridge::kUnready)});
  }

  // Puts the icon back with a watcher that is there; one that refuses is asked again every
  // 5 seconds.
  void readd() {
    if (registerItem()) {
      if (retry_) g_source_remove(retry_);
      retry_ = 0;
      setPresent(true);
      return;
    }
    setPresent(false);
    // A timer is only started when none is running, so repeated refusals keep a single timer.
    if (!retry_) retry_ = g_timeout_add(kRetryMs, &BusTray::onRetry, this);
  }

  static gboolean onRetry(gpointer self) {
    auto* t = static_cast<BusTray*>(self);
    if (!t->registerItem()) return G_SOURCE_CONTINUE;
    // The source is cleared here because returning G_SOURCE_REMOVE destroys it, and remove() must
    // not remove it again.
    t->retry_ = 0;
    t->setPresent(true);
    return G_SOURCE_REMOVE;
  }

  static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* t = static_cast<BusTray*>(self);
    // The first report is the watcher the icon was registered with at the start.
    bool first = !t->seenWatcher_;
    t->seenWatcher_ = true;
    // A later appearance, or a first report after add() failed to register, goes through readd().
    if (first && t->present_) return;
    t->readd();
  }

  // The watcher going away is what an Explorer restart is on Windows: the icon is gone. With no
  // watcher there is nobody to register with; the next one to appear is told.
  static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* t = static_cast<BusTray*>(self);
    // Marks the first report as used, so a watcher appearing after an initial "vanished" is
    // treated as new and registered with.
    t->seenWatcher_ = true;
    // With no watcher there is nobody to retry with.
    if (t->retry_) g_source_remove(t->retry_);
    t->retry_ = 0;
    t->setPresent(false);
  }

  // ids not in notices_, such as those of other programs' notices, are ignored, as are params of
  // an unexpected type.
  static void onNoticeSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* signal, GVariant* params, gpointer self) {
    auto* t = static_cast<BusTray*>(self);
    guint32 id = 0;
    if (std::string_view(signal) == "NotificationClosed") {
      if (g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        t->notices_.erase(id);
      }
      return;
    }
    // The action key is not checked: any action on a tracked notice sends an activate message.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    const gchar* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    auto it = t->notices_.find(id);
    if (it == t->notices_.end()) return;
    Message m{std::string(desktopbridge::kActivate)};
    m.Action = it->second;
    // The entry is erased before sending, so a repeated signal for the same notice sends nothing.
    t->notices_.erase(it);
    t->send_(m);
  }

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                       gpointer self) {
    auto* t = static_cast<BusTray*>(self);
    std::string_view m(method);
    // ContextMenu and Scroll get an empty reply and send nothing.
    if (std::string_view(iface) == "org.kde.StatusNotifierItem") {
      if (m == "Activate" || m == "SecondaryActivate") {
        t->send_(Message{std::string(desktopbridge::kOpen)});
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (m == "GetLayout") {
      g_dbus_method_invocation_return_value(inv, layout());
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 ts = 0;
      // "v" returns a new reference to the event data, which is unused and so dropped; "&s"
      // borrows the event name.
      g_variant_get(params, "(i&svu)", &id, &event, &data, &ts);
      g_variant_unref(data);
      if (std::string_view(event) == "clicked") t->choose(id);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "EventGroup") {
      GVariantIter* it = nullptr;
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 ts = 0;
      g_variant_get(params, "(a(isvu))", &it);
      while (g_variant_iter_loop(it, "(i&svu)", &id, &event, &data, &ts)) {
        if (std::string_view(event) == "clicked") t->choose(id);
      }
      g_variant_iter_free(it);
      // The empty array says that no event had an unknown id.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", emptyInts()));
    } else if (m == "AboutToShow") {
      // FALSE tells the host that the layout needs no refresh before showing.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(@ai@ai)", emptyInts(), emptyInts()));
    } else if (m == "GetGroupProperties") {
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      // Ignores the requested ids and property names and always answers for the root and the three
      // items.
      for (int id = 0; id <= 3; ++id) {
        g_variant_builder_add(&out, "(i@a{sv})", id, itemProperties(id));
      }
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // props is floating: ref_sink followed by unref frees it, while the looked-up value keeps
      // its own reference. For example, id 1 "label" gives "Open Kelvor", and id 1 "visible" gives
      // InvalidArgs.
      GVariant* props = itemProperties(id);
      GVariant* v = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
      if (!v) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
      g_variant_unref(v);
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
    }
  }

  static GVariant* emptyInts() { return g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0); }

  void choose(int id) {
    for (const auto& item : kMenu) {
      // Ids outside kMenu, including the root 0, send nothing.
      if (item.id == id) send_(Message{std::string(item.kind)});
    }
  }

  static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                              const gchar* prop, GError**, gpointer) {
    std::string_view p(prop);
    if (std::string_view(iface) == "com.canonical.dbusmenu") {
      if (p == "Version") return g_variant_new_uint32(3);
      if (p == "TextDirection") return g_variant_new_string("ltr");
      if (p == "Status") return g_variant_new_string("normal");
      // IconThemePath and anything else on the menu interface get an empty string list.
      return g_variant_new_strv(nullptr, 0);
    }
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id" || p == "Title") return g_variant_new_string(kTip);
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // No icon of our own on this platform: the system's standard application icon.
    if (p == "IconName") return g_variant_new_string("application-x-executable");
    if (p == "IconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), kTip, "");
    }
    // FALSE lets hosts call Activate on a click rather than opening the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // Answers Menu and any other remaining name.
    return g_variant_new_object_path(kMenuPath);
  }

  GDBusConnection* bus_;
  SendFunc send_;
  bool portable_;
  std::string busName_;
  // The registered objects use interface info from this node, so it is unreffed only after they
  // are unregistered.
  GDBusNodeInfo* node_ = nullptr;
  // Each handle is 0 when nothing is registered, subscribed or scheduled.
  guint itemReg_ = 0, menuReg_ = 0, actionSub_ = 0, closedSub_ = 0, watch_ = 0, retry_ = 0;
  bool present_ = false;
  bool ownsName_ = false;
  bool reported_ = false;  // the presence last reported to the main program
  bool seenWatcher_ = false;
  bool markupKnown_ = false, markup_ = false;
  std::map<guint32, std::string> notices_;  // notice id -> its action, until clicked or closed
};

}  // namespace

std::unique_ptr<Tray> newBusTray(SendFunc send, bool portable) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return nullptr;
  }
  // Without this, GDBus would end the process when the session bus connection closes.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return std::make_unique<BusTray>(bus, std::move(send), portable);
}

}  // namespace kelvor::companion
