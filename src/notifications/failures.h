// The command failures of the notification commands: each a fixed code and
// the fixed Russian sentence the window shows.
#pragma once

#include "core/command_failure.h"

namespace notifications::failures {

using core::CommandFailure;

inline constexpr CommandFailure kLocalStateUnavailable = core::failures::kLocalStateUnavailable;
inline constexpr CommandFailure kNotPermitted{
    "notifications_not_permitted", "Разрешите уведомления для Orlend в настройках системы."};
// The same refusal when no desktop notification service answers: there is no
// setting to allow, so the sentence says what is missing instead.
inline constexpr CommandFailure kNoNotificationService{
    "notifications_not_permitted",
    "Уведомления недоступны: на рабочем столе не запущена служба уведомлений."};
inline constexpr CommandFailure kAuthorizationUnavailable{
    "authorization_unavailable", "Активный запрос не найден. Начните подключение заново."};
inline constexpr CommandFailure kUnavailable{"notifications_unavailable",
                                             "Не удалось изменить уведомления. Повторите позже."};
inline constexpr CommandFailure kOwnerRequired{
    "notifications_owner_required",
    "У этого компьютера не записан владелец. Подключите компьютер заново."};
inline constexpr CommandFailure kBrowserUnavailable{"browser_unavailable",
                                                    "Не удалось открыть системный браузер."};
inline constexpr CommandFailure kSettingsUnavailable{
    "settings_unavailable", "Не удалось открыть настройки уведомлений системы."};

}  // namespace notifications::failures
