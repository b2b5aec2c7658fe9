/*
 * Stores and reads the polling on/off choice and builds the status line from the poll cycle's
 * counters and each account's next due minute.
 */
#include "polling/polling_switch.h"

namespace talvik {

bool ReadPollingSwitch(const TIniFile& ini) {
  // Only the value 1 switches polling on; a missing key reads as 0, which means off.
  return ini.ReadInteger(kPollingSwitchSection, kPollingSwitchKey, 0) == 1;
}

bool WritePollingSwitch(TIniFile& ini, bool on) {
  return ini.WriteInteger(kPollingSwitchSection, kPollingSwitchKey, on ? 1 : 0);
}

std::string PollingStatusText(const TPollCycle& cycle, const TPollingAccounts& accounts) {
  if (!cycle.Enabled()) return "Polling ist ausgeschaltet";
  std::string text = cycle.Busy() ? "Polling läuft gerade" : "Polling läuft";
  if (accounts.LastIndex() < 0) return text + "; keine Konten";
  text += "; nächstes Polling:";
  for (int i = 0; i <= accounts.LastIndex(); ++i) {
    text += i == 0 ? " " : ", ";
    text += accounts[i].Section + " ";
    const int32_t next = cycle.NextDueMinute(i);
    if (next < 0) {
      text += "nie";
      continue;
    }
    // Whole minutes left, counting the running one; the counters may restart first.
    int64_t left = next > cycle.MinuteCount()
                       ? int64_t{next} - cycle.MinuteCount()
                       : int64_t{TPollCycle::kYearMinutes} - cycle.MinuteCount() + next;
    // Example with the counter wrap: minute count 525,599 and next due minute 1 give 525,600 -
    // 525,599 + 1 = 2 minutes.
    text += "in " + std::to_string(left) + " Min.";
  }
  return text;
}

}  // namespace talvik
