// The command failures of enrolment: each a fixed code and the fixed Russian
// sentence the window shows (its translation table is keyed by the sentence,
// so the texts are byte-exact).
#pragma once

#include <string_view>

#include "build_constants.h"
#include "core/failures.h"

namespace authorization::failures {

using core::CommandFailure;

inline constexpr CommandFailure kLocalStateUnavailable = core::failures::kLocalStateUnavailable;

inline constexpr CommandFailure kInvalidDisplayName{
    "invalid_input", "Имя компьютера должно содержать от 1 до 200 символов в одной строке."};
inline constexpr CommandFailure kInvalidProviders{"invalid_input",
                                                  "Выберите хотя бы одно ИИ-приложение."};
inline constexpr CommandFailure kInvalidScope{"invalid_input",
                                              "Выберите, где будет работать Orlend."};
inline constexpr CommandFailure kTerminalConnection{
    "terminal_connection",
    "Этот компьютер уже подключён из терминала. Приложение берёт это подключение на себя — "
    "второе не нужно. Если оно не появилось через минуту, выполните в терминале: npx orlend "
    "status."};
inline constexpr CommandFailure kAuthorizationActive{
    "authorization_active", "Подключение уже выполняется или компьютер уже подключён."};
inline constexpr CommandFailure kFeatureUnavailable{
    "feature_unavailable",
    "Подключение через приложение сейчас недоступно. Попробуйте позже или напишите на "
    "support@orlend.app."};
inline constexpr CommandFailure kServiceUnavailable{
    "service_unavailable", "Сервис Orlend сейчас недоступен. Проверьте сеть и повторите попытку."};
inline constexpr CommandFailure kAuthorizationUnavailable{
    "authorization_unavailable", "Активный запрос не найден. Начните подключение заново."};
inline constexpr CommandFailure kBrowserUnavailable{"browser_unavailable",
                                                    "Не удалось открыть системный браузер."};

// The support address in the message is the one the build names.
static_assert(kFeatureUnavailable.message.substr(kFeatureUnavailable.message.size() -
                                                 build_constants::kSupportEmail.size() - 1) ==
              std::string_view("support@orlend.app."));
static_assert(build_constants::kSupportEmail == "support@orlend.app");

}  // namespace authorization::failures
