// Switching polling on and off: the choice is stored in the settings file,
// section "Einstellungen", key "polling" (1 on, anything else off), and read at
// start; the main window and the tray menu both change it. The status text tells
// whether polling runs and when each account is next due.
#pragma once

#include <string>

#include "platform/ini_file.h"
#include "polling/poll_cycle.h"
#include "polling/polling_accounts.h"

namespace talvik {

constexpr const char* kPollingSwitchSection = "Einstellungen";
constexpr const char* kPollingSwitchKey = "polling";
constexpr const char* kPollingSwitchCaption = "Polling aktiv";

bool ReadPollingSwitch(const TIniFile& ini);
bool WritePollingSwitch(TIniFile& ini, bool on);

// "Polling ist ausgeschaltet" or "Polling läuft; nächstes Polling: <name> in <n> Min., ..."
// ("nie" for an account with interval 0, "keine Konten" without accounts).
std::string PollingStatusText(const TPollCycle& cycle, const TPollingAccounts& accounts);

}  // namespace talvik
