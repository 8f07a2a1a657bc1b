"""Set-up shared by every test folder."""
import signal

# A suite started in the background of a non-interactive shell (nohup, `cmd &`) inherits SIGINT
# ignored, and so would every process it starts: the tests that stop a run with Ctrl-C need it
# delivered. A handler (unlike an ignored signal) is reset to the default in a child at exec.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
