// The process environment GStreamer reads when it initialises: its debug
// level on request, and the plugin folder shipped beside the executable.
#pragma once

#include <QString>

// TARVEX_GST_DEBUG set (to any value, also an empty one) sets GST_DEBUG to
// "3"; otherwise GST_DEBUG stays as the environment has it.
void applyGstDebugSwitch();

// Puts the program folder in front of PATH and, when the folder has a
// "gstreamer-1.0" subfolder, makes it GStreamer's only plugin folder
// (GST_PLUGIN_PATH and GST_PLUGIN_SYSTEM_PATH); without one the system's
// plugins are used as the environment says. A folder that others can write
// or that belongs to another user (program_folder.h) changes neither.
void preparePluginEnvironment(const QString& programFolder);
