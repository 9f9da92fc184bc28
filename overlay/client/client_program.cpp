/*
 * Keeps the process-wide choice in one atomic, so threads may read it while another sets it.
 */
#include "overlay/client/client_program.h"

#include <atomic>

namespace orvix {
namespace {

std::atomic<ClientProgram> g_program{ClientProgram::Station};

}  // namespace

void setClientProgram(ClientProgram program) { g_program.store(program); }

ClientProgram clientProgram() { return g_program.load(); }

}  // namespace orvix
