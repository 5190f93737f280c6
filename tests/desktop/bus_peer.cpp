// The desktop's side of the session bus, for the companion tests: a notification service and a
// status-notifier watcher that print what they are shown, one line each on standard output,
// and act on commands read from standard input:
//   click ID      the user clicks notice ID (ActionInvoked "default")
//   activate      the user clicks the icon
//   menu N        the user chooses menu item N
//   layout        print the menu's labels
//   drop | own    the watcher goes away | comes back
//   hold          the watcher stops answering registrations (an icon never gets in place)
// Output: "ready", "notify ID TITLE|BODY" (line feeds as \n), "item NAME", "layout L1|L2|...",
// "done CMD" after each command.
#include <gio/gio.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Serves two D-Bus interfaces, both described in one XML text, on the session bus, answers their
// calls from a GLib main loop, and drives the other side from a command thread that reads standard
// input. main connects, registers one object per interface with a shared vtable, claims both
// well-known names, prints "ready", then detaches the command thread and runs the loop forever.
// Every standard-output line goes through say under outMu, so lines from the loop thread and the
// command thread never interleave. The bus name from the last item registration is kept in item
// under the same lock and used by callItem. When standard input closes, the command thread ends
// the process.
std::mutex outMu;
GDBusConnection* bus = nullptr;
std::string item;  // guarded by outMu
// Notification ids count up from 1 for the life of the process; only the loop thread touches this.
guint32 nextID = 0;
// Written by the command thread ("hold") and read by the method handler on the loop thread, hence
// atomic.
std::atomic<bool> holding{false};

void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Turns each line feed into the two characters backslash and n, so "Top up" LF "soon" prints as
// "Top up\nsoon" and one notice stays one output line.
std::string oneLine(std::string s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

constexpr const char* kXML = R"xml(<node>
<interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface>
<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface>
</node>)xml";

void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  std::string m(method);
  if (m == "Notify") {
    const gchar *app, *icon, *title, *body;
    guint32 replaces;
    GVariantIter *actions, *hints;
    gint32 timeout;
    // The "&s" parts borrow strings from params without copying. The two arrays come back as
    // iterators that must be freed. replaces and timeout are read but ignored, so each call gets a
    // fresh id.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &title, &body, &actions,
                  &hints, &timeout);
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    guint32 id = ++nextID;
    say("notify " + std::to_string(id) + " " + oneLine(title) + "|" + oneLine(body));
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  } else if (m == "GetCapabilities") {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv,
                                          g_variant_new("(ssss)", "test", "kelvor", "1", "1.2"));
  } else if (m == "RegisterStatusNotifierItem") {
    // Taking a reference keeps the invocation alive without ever answering it, so the registering
    // caller waits until its own timeout.
    if (holding) {
      say("held");
      g_object_ref(inv);  // never answered: the caller's wait runs out
      return;
    }
    const gchar* name;
    g_variant_get(params, "(&s)", &name);
    {
      std::lock_guard lk(outMu);
      // Stored under outMu because the command thread reads item in callItem.
      item = name;
    }
    say(std::string("item ") + name);
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else {
    // Calls such as CloseNotification and RegisterStatusNotifierHost get an empty reply and print
    // nothing.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* p,
                     GError**, gpointer) {
  std::string prop(p);
  if (prop == "ProtocolVersion") return g_variant_new_int32(0);
  if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  // Any other property, i.e. RegisteredStatusNotifierItems, is always an empty list, whatever
  // items registered.
  return g_variant_new_strv(nullptr, 0);
}

bool own(const char* name) {
  // Flag 4 is DO_NOT_QUEUE in the D-Bus spec. Reply 1 means primary owner, so a name already held
  // elsewhere, or a failed call, gives false.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  return code == 1;
}

// Drops the name so the watcher disappears from the bus; "own" takes it back. The reply is not
// checked.
void release(const char* name) {
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

// Copies the target under the lock, then calls it synchronously with a 5-second timeout. On
// failure it prints "error MESSAGE" and returns null; otherwise the caller must unref the result.
GVariant* callItem(const char* path, const char* iface, const char* method, GVariant* args) {
  std::string target;
  {
    std::lock_guard lk(outMu);
    target = item;
  }
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, target.c_str(), path, iface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    say(std::string("error ") + (err ? err->message : "?"));
    if (err) g_error_free(err);
  }
  return r;
}

void commands() {
  std::string line;
  while (std::getline(std::cin, line)) {
    // "menu 2" splits into cmd "menu" and arg "2"; a line with no space gives the whole line as
    // cmd and an empty arg.
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (cmd == "click") {
      // A null destination broadcasts the signal. Flushing sends it before "done" is printed, so
      // the tester's wait covers delivery.
      g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "ActionInvoked",
                                    g_variant_new("(us)", std::stoul(arg), "default"), nullptr);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    } else if (cmd == "activate") {
      if (GVariant* r = callItem("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                 g_variant_new("(ii)", 0, 0))) {
        g_variant_unref(r);
      }
    } else if (cmd == "menu") {
      if (GVariant* r = callItem(
              "/MenuBar", "com.canonical.dbusmenu", "Event",
              g_variant_new("(isvu)", std::stoi(arg), "clicked", g_variant_new_int32(0), 0u))) {
        g_variant_unref(r);
      }
    } else if (cmd == "layout") {
      const gchar* const none[] = {nullptr};
      // Parent 0 with depth -1 asks for the whole tree, and the empty name list asks for all
      // properties.
      if (GVariant* r = callItem("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii^as)", 0, -1, none))) {
        // The reply's second value is the root layout (id, props, children), and its third value
        // holds the children as variants. Each child's props are its second value, so the labels
        // come out joined by "|", such as "Open Kelvor|Disconnect|Quit", with "" for a child
        // without a label.
        GVariant* root = g_variant_get_child_value(r, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        std::string labels;
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
          GVariant* boxed = g_variant_get_child_value(children, i);
          GVariant* child = g_variant_get_variant(boxed);
          GVariant* props = g_variant_get_child_value(child, 1);
          const gchar* label = "";
          g_variant_lookup(props, "label", "&s", &label);
          labels += (i ? "|" : "") + std::string(label);
          g_variant_unref(props);
          g_variant_unref(child);
          g_variant_unref(boxed);
        }
        say("layout " + labels);
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(r);
      }
    } else if (cmd == "hold") {
      holding = true;
    } else if (cmd == "drop") {
      release("org.kde.StatusNotifierWatcher");
    } else if (cmd == "own") {
      own("org.kde.StatusNotifierWatcher");
    }
    // Printed after every line, including unknown commands, so the tester can wait for each
    // command to finish.
    say("done " + cmd);
  }
  // The main loop never returns, so the process ends here once standard input closes.
  std::exit(0);
}

}  // namespace

int main() {
  GError* err = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "bus: %s\n", err ? err->message : "?");
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXML, nullptr);
  // Static because GDBus keeps the vtable pointer for as long as the objects stay registered.
  // interfaces[0] and [1] follow the order of the XML.
  static const GDBusInterfaceVTable vtable = {onMethod, onProperty, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[1], &vtable,
                                    nullptr, nullptr, nullptr);
  // Names are claimed only after both objects are registered, so a caller that sees a name also
  // finds its object; failing to own either exits with 1.
  if (!own("org.freedesktop.Notifications") || !own("org.kde.StatusNotifierWatcher")) return 1;
  say("ready");
  // Detached: it runs beside the loop and ends the process itself.
  std::thread(commands).detach();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
