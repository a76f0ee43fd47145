export default {
  app: { title: "Tarnwick" },
  tabs: { client: "Client Mode", server: "Server Mode", about: "About" },
  window: {
    closeToTrayTip: "Close to tray",
    closeQuitTip: "Quit application",
    closedToTray: "Minimized to system tray. Right-click the tray icon to quit",
    minimize: "Minimize",
    maximize: "Maximize",
    restore: "Restore",
  },
  colorMode: { system: "System", light: "Light", dark: "Dark" },
};
