// Where the page may go: only within the application's own origin, never to
// a new window. Dropped files, links and scripts never take the window
// elsewhere. A new page starts without the old one's event subscriptions.
#include "shell/bridge.h"
#include "shell/gtk_shell_impl.h"

namespace shell {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && shell::origin_of(uri) == shell::kAppOrigin) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    static_cast<ShellHost::Impl*>(data)->subscriptions.clear();
  }
}

}  // namespace

void ShellHost::Impl::guard_navigation(WebKitWebView* web_view) {
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(&on_decide_policy), this);
  g_signal_connect(web_view, "load-changed", G_CALLBACK(&on_load_changed), this);
}

}  // namespace shell
