// Installs the probe's watch over what modules do from inside their calls (see the .cpp for what
// each platform sees). Called once, first thing in main.
#pragma once

void QNInstallModuleWatcher();
