/*
 * Defaults of the ML server interface: both setup calls succeed; request class empty.
 */
#include "host/ml_server_base.h"

bool OstrikMLServerBase::Initialize() { return true; }
bool OstrikMLServerBase::Uninitialize() { return true; }
const char* OstrikMLServerBase::GetRequestClass() { return ""; }
OstrikMLServerBase::~OstrikMLServerBase() = default;
