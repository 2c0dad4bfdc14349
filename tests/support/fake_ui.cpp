/*
 * Answers the server-setup dialog: an optional hook sees the form first, then the prepared answers
 * are filled in.
 */
#include "support/fake_ui.h"

#include "host/server_setup_form.h"

int FakeUi::showServerSetup(TServerSetupForm& form)
{
    if (onServerSetup) onServerSetup(form);
    // An empty prepared port leaves the form's own port as it is.
    if (!serverSetupPort.empty()) form.port = serverSetupPort;
    form.autoStart = serverSetupAutoStart;
    return serverSetupResult;
}
