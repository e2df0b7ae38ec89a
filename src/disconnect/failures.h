// The disconnect module's failures, as the page receives them.
#pragma once

#include "core/command_failure.h"

namespace disconnect::failures {

inline constexpr core::CommandFailure kDisconnectSyncRunning{
    "sync_running", "Идёт синхронизация. Дождитесь её окончания и повторите."};
inline constexpr core::CommandFailure kDisconnectNotRecorded{
    "disconnect_not_recorded",
    "Сервис не ответил, а сохранить отключение до его ответа не удалось. Компьютер остаётся "
    "подключённым; повторите попытку."};

}  // namespace disconnect::failures
