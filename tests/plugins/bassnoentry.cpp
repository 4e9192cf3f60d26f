// A shared object named like a plug-in but without the entry point: the audio
// layer must refuse it.
extern "C" __attribute__((visibility("default"))) int bassnoentry_marker(void)
{
    return 42;
}
