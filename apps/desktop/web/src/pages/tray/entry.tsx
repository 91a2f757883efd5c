import "../../styles/base.css";
import "./tray.css";
import { mountWindow } from "../../stores/WindowRoot";
import { TrayPage } from "./TrayPage";

mountWindow(TrayPage);
