// The connection_check module's failures, as the page receives them.
#pragma once

#include "core/command_failure.h"

namespace connection_check::failures {

// check_connection answers this while the supervisor's running flag is set, before the runtime is
// touched.
inline constexpr core::CommandFailure kCheckSyncRunning{
    "sync_running", "Идёт синхронизация. Проверьте подключение, когда она закончится."};
// Answered for a Network runtime error.
inline constexpr core::CommandFailure kRuntimeConnectionUnavailable{
    "runtime_connection_unavailable",
    "Не удалось связаться с сервером проверки. Проверьте интернет, VPN и фаервол и повторите "
    "попытку."};
// Answered for an HttpStatus runtime error.
inline constexpr core::CommandFailure kRuntimeServerError{
    "runtime_server_error", "Сервер проверки ответил ошибкой. Повторите попытку позже."};
// Answered for Parse, Signature, Manifest, TooLarge and ArchiveMismatch runtime errors.
inline constexpr core::CommandFailure kRuntimeVerificationFailed{
    "runtime_verification_failed",
    "Не удалось проверить обновление для проверки подключений. Обновите приложение."};
// Answered for Extraction, Probe and Io runtime errors, and for any kind value outside the listed
// ones.
inline constexpr core::CommandFailure kRuntimeInstallationFailed{
    "runtime_installation_failed",
    "Не удалось подготовить проверку на этом компьютере. Обновите приложение или обратитесь в "
    "поддержку."};
// Shares the code "check_failed" with kCheckWithoutResult, so the page can tell the two apart only
// by the message; this one means the client process did not start.
inline constexpr core::CommandFailure kCheckNotStarted{
    "check_failed", "Не удалось запустить проверку. Повторите попытку."};
inline constexpr core::CommandFailure kCheckWithoutResult{
    "check_failed", "Проверка не вернула результат. Повторите попытку."};

}  // namespace connection_check::failures
