export default {
  app: { title: "Tarnwick" },
  tabs: { client: "クライアントモード", server: "サーバーモード", about: "概要" },
  window: {
    closeToTrayTip: "トレイへ閉じる",
    closeQuitTip: "アプリを終了",
    closedToTray: "システムトレイに最小化しました。トレイアイコンを右クリックして終了できます",
    minimize: "最小化",
    maximize: "最大化",
    restore: "元に戻す",
  },
  colorMode: { system: "システムに従う", light: "ライトモード", dark: "ダークモード" },
};
