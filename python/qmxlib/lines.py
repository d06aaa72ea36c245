"""Several serial lines from one program: the library drives one line per
process (its state is process-wide), so each line gets a process of its own.

    from qmxlib.lines import LineProcess

    with LineProcess("COM3:115200") as pump, LineProcess("COM4:115200") as fan:
        print(pump.read(0x1104), fan.read(0x1104))
        pump.write(0x1104, 301, type="UInt16")

A LineProcess runs a Controller in a child process and forwards the calls
made on it (any method of Controller that takes and returns plain values);
exceptions come back as they were raised there. Generators (watch, record)
and jobs do not cross the process boundary: run such a loop in the line's
process with `run(function, ...)`, function being a module-level function
that takes the Controller first."""
import multiprocessing
import traceback

from .errors import QmxError


def _serve(connection, port, com_dir, settings):
    from .controller import Controller
    try:
        controller = Controller(port, com_dir=com_dir, settings=settings)
    except Exception as error:  # the opening's failure goes back to the parent
        connection.send(("error", error))
        return
    connection.send(("ok", None))
    with controller:
        while True:
            try:
                request = connection.recv()
            except EOFError:
                return
            if request is None:
                connection.send(("ok", None))
                return
            kind, name, args, kwargs = request
            try:
                if kind == "run":
                    result = name(controller, *args, **kwargs)
                else:
                    result = getattr(controller, name)(*args, **kwargs)
                connection.send(("ok", result))
            except Exception as error:
                try:
                    connection.send(("error", error))
                except Exception:
                    connection.send(("error", QmxError(traceback.format_exc())))


class LineProcess:
    """A Controller for one line in a process of its own."""

    def __init__(self, port, com_dir=None, settings=None):
        context = multiprocessing.get_context("spawn")
        self._connection, child = context.Pipe()
        self._process = context.Process(target=_serve, args=(child, port, com_dir, settings),
                                        daemon=True)
        self._process.start()
        child.close()
        self.port = port
        self._answer()

    def _answer(self):
        kind, value = self._connection.recv()
        if kind == "error":
            raise value
        return value

    def call(self, name, *args, **kwargs):
        """Controller.name(*args, **kwargs) in the line's process."""
        self._connection.send(("call", name, args, kwargs))
        return self._answer()

    def run(self, function, *args, **kwargs):
        """function(controller, *args, **kwargs) in the line's process (a
        module-level function, so that it can be sent there)."""
        self._connection.send(("run", function, args, kwargs))
        return self._answer()

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args, **kwargs: self.call(name, *args, **kwargs)

    def close(self):
        """Close the controller and end the process."""
        if self._process.is_alive():
            try:
                self._connection.send(None)
                self._answer()
            except (EOFError, BrokenPipeError, OSError):
                pass
        self._process.join(timeout=10)
        if self._process.is_alive():
            self._process.kill()
        self._connection.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
