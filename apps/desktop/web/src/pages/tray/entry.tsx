import "../../styles/base.css";
import "../../styles/controls.css";
import "./tray.css";
import { mountWindow } from "../../stores/WindowRoot";
import { TrayPage } from "./TrayPage";

// The tray shows no lines: it keeps out of the stream of segment events.
mountWindow(TrayPage, { lines: false });
