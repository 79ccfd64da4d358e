// What lives as long as the agent and its connections share: the reports waiting for a server,
// the certificate renewal and the printers. The supervisor's caller owns it, for at least as long
// as the print workers that report into it, and the supervisor hands it down to each
// connection; nothing of it is a process-wide singleton.
#pragma once

#include <memory>

#include "client/outbox.h"
#include "client/renewal.h"
#include "print/catalog.h"

namespace client {

struct AgentState {
  AgentState() : renewal(outbox) {}
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  Outbox outbox;
  Renewal renewal;  // wakes `outbox` when a request is ready
  // The printers with what each can do: made at the first need ([cups] discover, or a server
  // that asks for printer details).
  std::unique_ptr<print::PrinterCatalog> printers;
};

}  // namespace client
