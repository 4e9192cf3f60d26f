// The audio player component's module: loading the audio library's plug-ins at start and
// releasing the library with its plug-ins at the end.
#pragma once

#include <QString>
#include <QStringList>

// Offers every plug-in file ("bass*.so", any letter case) of the plug-in folder to the audio
// library by its bare file name, in directory order. Refused files are skipped silently. Runs
// once at start, after debug mode is decided and before any window or device exists.
void LoadAudioPlugins();

// Releases the audio library (the calling thread's output device) and then every plug-in. Runs
// once at the end, after every window is gone.
void FreeAudioLibrary();

// The folder LoadAudioPlugins lists, with a trailing "/": the executable's folder, or in debug
// mode the developer folder: the environment variable QV_AUDIO_PLUGIN_DEV_DIR when set, else
// "~/proyectos/bass dlls/" (the developer's own plug-in builds).
QString AudioPluginFolder();

// Bare names of the entries of Folder that match "bass*.so" in any letter case, of every kind
// (directories, hidden entries and dangling links included), in the order the directory lists
// them. A missing folder gives none.
QStringList AudioPluginNames(const QString &Folder);
