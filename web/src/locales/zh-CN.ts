export default {
  app: { title: "Tarnwick" },
  tabs: { client: "客户端模式", server: "服务端模式", about: "关于" },
  window: {
    closeToTrayTip: "关闭到托盘",
    closeQuitTip: "退出程序",
    closedToTray: "已最小化到系统托盘，右键托盘图标可退出",
    minimize: "最小化",
    maximize: "最大化",
    restore: "还原",
  },
  colorMode: { system: "跟随系统", light: "日光模式", dark: "暗黑模式" },
};
