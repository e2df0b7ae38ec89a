// The window's two commands around the connection check: run it now with the
// installed sync client, or read the result the client saved last time.
#pragma once

#include <optional>

#include "connection_check/connection_check.h"
#include "lib/app.h"
#include "lib/command_failure.h"
#include "runtime/error.h"
#include "support/result.h"

namespace corvane {

namespace failures {
inline constexpr CommandFailure kCheckSyncRunning{
    "sync_running", "Идёт синхронизация. Проверьте подключение, когда она закончится."};
inline constexpr CommandFailure kRuntimeConnectionUnavailable{
    "runtime_connection_unavailable",
    "Не удалось связаться с сервером проверки. Проверьте интернет, VPN и фаервол и повторите "
    "попытку."};
inline constexpr CommandFailure kRuntimeServerError{
    "runtime_server_error", "Сервер проверки ответил ошибкой. Повторите попытку позже."};
inline constexpr CommandFailure kRuntimeVerificationFailed{
    "runtime_verification_failed",
    "Не удалось проверить обновление для проверки подключений. Обновите приложение."};
inline constexpr CommandFailure kRuntimeInstallationFailed{
    "runtime_installation_failed",
    "Не удалось подготовить проверку на этом компьютере. Обновите приложение или обратитесь в "
    "поддержку."};
inline constexpr CommandFailure kCheckNotStarted{
    "check_failed", "Не удалось запустить проверку. Повторите попытку."};
inline constexpr CommandFailure kCheckWithoutResult{
    "check_failed", "Проверка не вернула результат. Повторите попытку."};
}  // namespace failures

// The saved result is not read at all above this size.
inline constexpr std::size_t kConnectionCheckFileLimit = 262144;

// The failure "check_connection" answers for a runtime that cannot be made
// ready, by the error's kind alone.
CommandFailure connection_check_failure(const runtime::RuntimeError& error);

// Command "check_connection" (asynchronous: run it as a task). Refuses while
// a sync runs without touching anything; otherwise makes the runtime current
// (which may download and install one) and runs the installed client's check
// on the blocking pool. Takes no lock, sets no flag, writes nothing.
support::Result<companion_sync::ConnectionCheckOutcome, CommandFailure> check_connection(
    const App& app);

// Command "last_connection_check" (main thread; one bounded file read). Every
// problem with the saved file answers nullopt; only a missing home folder fails.
support::Result<std::optional<companion_sync::ConnectionCheck>, CommandFailure>
last_connection_check(const App& app);

}  // namespace corvane
