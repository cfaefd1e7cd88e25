// The board's terminal: xterm.js on a WebSocket back to the page's own
// address. Keys go as text messages "k" + what was typed, the terminal's
// size as "s" + "COLSxROWS" (at the start and after every resize); the
// board's screen comes as binary messages of UTF-8.
"use strict";

(function () {
  const fonts = getComputedStyle(document.body).fontFamily;
  const term = new Terminal({
    fontFamily: fonts,
    fontSize: 16,
    cursorBlink: true,
    convertEol: false,
    scrollback: 500,
    theme: {
      background: "#000000", foreground: "#aaaaaa",
      black: "#000000", red: "#aa0000", green: "#00aa00", yellow: "#aa5500",
      blue: "#0000aa", magenta: "#aa00aa", cyan: "#00aaaa", white: "#aaaaaa",
      brightBlack: "#555555", brightRed: "#ff5555", brightGreen: "#55ff55", brightYellow: "#ffff55",
      brightBlue: "#5555ff", brightMagenta: "#ff55ff", brightCyan: "#55ffff", brightWhite: "#ffffff",
    },
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById("terminal"));
  fit.fit();
  term.focus();

  const status = document.getElementById("status");
  function say(text) {
    status.textContent = text;
    status.hidden = false;
  }

  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(scheme + "//" + location.host + "/");
  socket.binaryType = "arraybuffer";

  function sendSize() {
    if (socket.readyState === WebSocket.OPEN) socket.send("s" + term.cols + "x" + term.rows);
  }

  socket.addEventListener("open", sendSize);
  socket.addEventListener("message", (event) => {
    if (event.data instanceof ArrayBuffer) term.write(new Uint8Array(event.data));
  });
  socket.addEventListener("close", () => {
    term.options.disableStdin = true;
    term.options.cursorBlink = false;
    say("The line is closed. Reload the page to call again.");
    // The status line took room from the terminal.
    fit.fit();
  });

  term.onData((data) => {
    if (socket.readyState === WebSocket.OPEN) socket.send("k" + data);
  });
  term.onResize(sendSize);
  window.addEventListener("resize", () => fit.fit());
})();
