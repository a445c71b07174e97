<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="zh_CN">
<context>
    <name>Customize</name>
    <message>
        <source>Customize</source>
        <translation>自定义</translation>
    </message>
    <message>
        <source>Keyboard</source>
        <translation>键盘</translation>
    </message>
    <message>
        <source>Options</source>
        <translation>选项</translation>
    </message>
    <message>
        <source>Category:</source>
        <translation>类别：</translation>
    </message>
    <message>
        <source>Commands:</source>
        <translation>命令：</translation>
    </message>
    <message>
        <source>Current Keys:</source>
        <translation>当前快捷键：</translation>
    </message>
    <message>
        <source>Press New Shortcut Key:</source>
        <translation>请按新快捷键：</translation>
    </message>
    <message>
        <source>Assign</source>
        <translation>指定</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>删除</translation>
    </message>
    <message>
        <source>Reset All</source>
        <translation>全部重置</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>All Commands</source>
        <translation>所有命令</translation>
    </message>
    <message>
        <source>Show command descriptions in the status bar</source>
        <translation>在状态栏中显示命令说明</translation>
    </message>
    <message>
        <source>Show ScreenTips on menu items</source>
        <translation>在菜单项上显示屏幕提示</translation>
    </message>
    <message>
        <source>Show shortcut keys in ScreenTips</source>
        <translation>在屏幕提示中显示快捷键</translation>
    </message>
</context>
<context>
    <name>KELBRI</name>
    <message>
        <source>VDDA 监控使能：</source>
        <translation>VDDA 监控使能：</translation>
    </message>
    <message>
        <source>BOOT 模式：</source>
        <translation>BOOT 模式：</translation>
    </message>
    <message>
        <source>STANDBY 复位使能：</source>
        <translation>STANDBY 复位使能：</translation>
    </message>
    <message>
        <source>STOP 复位使能：</source>
        <translation>STOP 复位使能：</translation>
    </message>
    <message>
        <source>看门狗模式：</source>
        <translation>看门狗模式：</translation>
    </message>
    <message>
        <source>读保护级别：</source>
        <translation>读保护级别：</translation>
    </message>
    <message>
        <source>扇区1写保护：</source>
        <translation>扇区1写保护：</translation>
    </message>
    <message>
        <source>扇区2写保护：</source>
        <translation>扇区2写保护：</translation>
    </message>
    <message>
        <source>扇区3写保护：</source>
        <translation>扇区3写保护：</translation>
    </message>
    <message>
        <source>扇区4写保护：</source>
        <translation>扇区4写保护：</translation>
    </message>
    <message>
        <source>扇区5写保护：</source>
        <translation>扇区5写保护：</translation>
    </message>
    <message>
        <source>扇区6写保护：</source>
        <translation>扇区6写保护：</translation>
    </message>
    <message>
        <source>扇区7写保护：</source>
        <translation>扇区7写保护：</translation>
    </message>
    <message>
        <source>扇区8写保护：</source>
        <translation>扇区8写保护：</translation>
    </message>
    <message>
        <source>扇区9写保护：</source>
        <translation>扇区9写保护：</translation>
    </message>
    <message>
        <source>扇区10写保护：</source>
        <translation>扇区10写保护：</translation>
    </message>
    <message>
        <source>扇区11写保护：</source>
        <translation>扇区11写保护：</translation>
    </message>
    <message>
        <source>扇区12写保护：</source>
        <translation>扇区12写保护：</translation>
    </message>
    <message>
        <source>扇区13写保护：</source>
        <translation>扇区13写保护：</translation>
    </message>
    <message>
        <source>扇区14写保护：</source>
        <translation>扇区14写保护：</translation>
    </message>
    <message>
        <source>扇区15写保护：</source>
        <translation>扇区15写保护：</translation>
    </message>
    <message>
        <source>扇区16写保护：</source>
        <translation>扇区16写保护：</translation>
    </message>
    <message>
        <source>用户数据1：</source>
        <translation>用户数据1：</translation>
    </message>
    <message>
        <source>用户数据2：</source>
        <translation>用户数据2：</translation>
    </message>
    <message>
        <source>应用</source>
        <translation>应用</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>缺省</source>
        <translation>缺省</translation>
    </message>
    <message>
        <source>内置SRAM</source>
        <translation>内置SRAM</translation>
    </message>
    <message>
        <source>系统区</source>
        <translation>系统区</translation>
    </message>
    <message>
        <source>软件</source>
        <translation>软件</translation>
    </message>
    <message>
        <source>硬件</source>
        <translation>硬件</translation>
    </message>
    <message>
        <source>Disable：关闭 VDDA monitor
Enable：使能 VDDA monitor</source>
        <translation>Disable：关闭 VDDA monitor
Enable：使能 VDDA monitor</translation>
    </message>
    <message>
        <source>系统区：当BOOT0=1时，程序从系统区启动
内置SRAM：当BOOT0=1时，程序从内置SRAM区启动
注：当BOOT0=0时，该选项无效，程序从主程序区启动</source>
        <translation>系统区：当BOOT0=1时，程序从系统区启动
内置SRAM：当BOOT0=1时，程序从内置SRAM区启动
注：当BOOT0=0时，该选项无效，程序从主程序区启动</translation>
    </message>
    <message>
        <source>Enable：STANDBY模式时自动产生复位
Disable：STANDBY模式时不会产生复位</source>
        <translation>Enable：STANDBY模式时自动产生复位
Disable：STANDBY模式时不会产生复位</translation>
    </message>
    <message>
        <source>Enable：STOP时自动产生复位
Disable：STOP时不会产生复位</source>
        <translation>Enable：STOP时自动产生复位
Disable：STOP时不会产生复位</translation>
    </message>
    <message>
        <source>软件：WDT须程序启动
硬件：WDT复位后自动启动</source>
        <translation>软件：WDT须程序启动
硬件：WDT复位后自动启动</translation>
    </message>
    <message>
        <source>0：Flash可读，Option可读
1：Flash不可读，Option可读
2：FlashOption不可擦写</source>
        <translation>0：Flash可读，Option可读
1：Flash不可读，Option可读
2：FlashOption不可擦写</translation>
    </message>
    <message>
        <source>用户自定义使用</source>
        <translation>用户自定义使用</translation>
    </message>
    <message>
        <source>Save As</source>
        <translation>另存为</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>打开</translation>
    </message>
    <message>
        <source>中文</source>
        <translation>中文</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English</translation>
    </message>
    <message>
        <source>KELBRI speaks the chosen language from its next start.</source>
        <translation>KELBRI 下次启动时使用所选的语言。</translation>
    </message>
    <message>
        <source>Promgram</source>
        <translation>Promgram</translation>
    </message>
    <message>
        <source>Failed to create empty document.</source>
        <translation>无法创建空文档。</translation>
    </message>
    <message>
        <source>already exists.
Do you want to replace it?</source>
        <translation>已经存在。
要替换它吗？</translation>
    </message>
    <message>
        <source>Failed to save document.</source>
        <translation>无法保存文档。</translation>
    </message>
    <message>
        <source>串口ISP编程工具</source>
        <translation>串口ISP编程工具</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>制造商：</source>
        <translation>制造商：</translation>
    </message>
    <message>
        <source>产品：</source>
        <translation>产品：</translation>
    </message>
    <message>
        <source>USB VID:PID：</source>
        <translation>USB VID:PID：</translation>
    </message>
    <message>
        <source>序列号：</source>
        <translation>序列号：</translation>
    </message>
    <message>
        <source>驱动：</source>
        <translation>驱动：</translation>
    </message>
    <message>
        <source>固定名称：</source>
        <translation>固定名称：</translation>
    </message>
    <message>
        <source>虚拟芯片 (kelbri-vchip)</source>
        <translation>虚拟芯片 (kelbri-vchip)</translation>
    </message>
    <message>
        <source>下载文件：</source>
        <translation>下载文件：</translation>
    </message>
    <message>
        <source>器件：</source>
        <translation>器件：</translation>
    </message>
    <message>
        <source>开始编程</source>
        <translation>开始编程</translation>
    </message>
    <message>
        <source>擦除芯片</source>
        <translation>擦除芯片</translation>
    </message>
    <message>
        <source>读FLASH</source>
        <translation>读FLASH</translation>
    </message>
    <message>
        <source>编程Options</source>
        <translation>编程Options</translation>
    </message>
    <message>
        <source>设置 Options</source>
        <translation>设置 Options</translation>
    </message>
    <message>
        <source>器件信息</source>
        <translation>器件信息</translation>
    </message>
    <message>
        <source>连接</source>
        <translation>连接</translation>
    </message>
    <message>
        <source>串口：</source>
        <translation>串口：</translation>
    </message>
    <message>
        <source>波特率：</source>
        <translation>波特率：</translation>
    </message>
    <message>
        <source>编程</source>
        <translation>编程</translation>
    </message>
    <message>
        <source>复位模式：</source>
        <translation>复位模式：</translation>
    </message>
    <message>
        <source>编程选项</source>
        <translation>编程选项</translation>
    </message>
    <message>
        <source>校验</source>
        <translation>校验</translation>
    </message>
    <message>
        <source>编程后执行</source>
        <translation>编程后执行</translation>
    </message>
    <message>
        <source>编程FLASH</source>
        <translation>编程FLASH</translation>
    </message>
    <message>
        <source>生产</source>
        <translation>生产</translation>
    </message>
    <message>
        <source>串口</source>
        <translation>串口</translation>
    </message>
    <message>
        <source>记录库：</source>
        <translation>记录库：</translation>
    </message>
    <message>
        <source>本机记录库（缺省）</source>
        <translation>本机记录库（缺省）</translation>
    </message>
    <message>
        <source>工位：</source>
        <translation>工位：</translation>
    </message>
    <message>
        <source>写入序列号</source>
        <translation>写入序列号</translation>
    </message>
    <message>
        <source>序列号地址：</source>
        <translation>序列号地址：</translation>
    </message>
    <message>
        <source>序列号池：</source>
        <translation>序列号池：</translation>
    </message>
    <message>
        <source>序列号格式：</source>
        <translation>序列号格式：</translation>
    </message>
    <message>
        <source>起始序列号：</source>
        <translation>起始序列号：</translation>
    </message>
    <message>
        <source>每块板程序：</source>
        <translation>每块板程序：</translation>
    </message>
    <message>
        <source>跳过已编程的板子</source>
        <translation>跳过已编程的板子</translation>
    </message>
    <message>
        <source>批次：</source>
        <translation>批次：</translation>
    </message>
    <message>
        <source>批次 %1：已通过 %2 块</source>
        <translation>批次 %1：已通过 %2 块</translation>
    </message>
    <message>
        <source>开始</source>
        <translation>开始</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>停止</translation>
    </message>
    <message>
        <source>最近记录</source>
        <translation>最近记录</translation>
    </message>
    <message>
        <source>合计</source>
        <translation>合计</translation>
    </message>
    <message>
        <source>通过 %1    失败 %2    跳过 %3    良率 %4    每小时 %5 块</source>
        <translation>通过 %1    失败 %2    跳过 %3    良率 %4    每小时 %5 块</translation>
    </message>
    <message>
        <source>等待串口</source>
        <translation>等待串口</translation>
    </message>
    <message>
        <source>串口打不开</source>
        <translation>串口打不开</translation>
    </message>
    <message>
        <source>等待板子</source>
        <translation>等待板子</translation>
    </message>
    <message>
        <source>等待记录库（%1 s / %2 s）</source>
        <translation>等待记录库（%1 s / %2 s）</translation>
    </message>
    <message>
        <source>连接中</source>
        <translation>连接中</translation>
    </message>
    <message>
        <source>解除保护</source>
        <translation>解除保护</translation>
    </message>
    <message>
        <source>擦除中</source>
        <translation>擦除中</translation>
    </message>
    <message>
        <source>写入 %1%</source>
        <translation>写入 %1%</translation>
    </message>
    <message>
        <source>校验 %1%</source>
        <translation>校验 %1%</translation>
    </message>
    <message>
        <source>写入选项字节</source>
        <translation>写入选项字节</translation>
    </message>
    <message>
        <source>运行程序</source>
        <translation>运行程序</translation>
    </message>
    <message>
        <source>请取下板子</source>
        <translation>请取下板子</translation>
    </message>
    <message>
        <source>已停止</source>
        <translation>已停止</translation>
    </message>
    <message>
        <source>运行已停止：%1</source>
        <translation>运行已停止：%1</translation>
    </message>
    <message>
        <source>请选择至少一个串口</source>
        <translation>请选择至少一个串口</translation>
    </message>
    <message>
        <source>无法读取下载文件</source>
        <translation>无法读取下载文件</translation>
    </message>
    <message>
        <source>序列号设置无效</source>
        <translation>序列号设置无效</translation>
    </message>
    <message>
        <source>记录库打不开</source>
        <translation>记录库打不开</translation>
    </message>
    <message>
        <source>编程面板正忙</source>
        <translation>编程面板正忙</translation>
    </message>
    <message>
        <source>串口已换成别的设备</source>
        <translation>串口已换成别的设备</translation>
    </message>
    <message>
        <source>正在打开记录库</source>
        <translation>正在打开记录库</translation>
    </message>
    <message>
        <source>正在停止：等待进行中的板子完成</source>
        <translation>正在停止：等待进行中的板子完成</translation>
    </message>
    <message>
        <source>虚拟芯片 %1</source>
        <translation>虚拟芯片 %1</translation>
    </message>
    <message>
        <source>（请在编程面板选择下载文件）</source>
        <translation>（请在编程面板选择下载文件）</translation>
    </message>
    <message>
        <source>例如 0x0800FC00</source>
        <translation>例如 0x0800FC00</translation>
    </message>
    <message>
        <source>留空：接着用序列号池</source>
        <translation>留空：接着用序列号池</translation>
    </message>
    <message>
        <source>生产(&amp;P)</source>
        <translation>生产(&amp;P)</translation>
    </message>
    <message>
        <source>生产正在进行。等进行中的板子完成后停止并退出吗？</source>
        <translation>生产正在进行。等进行中的板子完成后停止并退出吗？</translation>
    </message>
</context>
<context>
    <name>details</name>
    <message>
        <source>line %1: %2</source>
        <translation>第 %1 行：%2</translation>
    </message>
    <message>
        <source>a zero byte, with more after it</source>
        <translation>一个零字节，其后还有内容</translation>
    </message>
    <message>
        <source>a record begins with ':'</source>
        <translation>记录须以 ':' 开头</translation>
    </message>
    <message>
        <source>record too short</source>
        <translation>记录太短</translation>
    </message>
    <message>
        <source>not a hexadecimal digit in column %1</source>
        <translation>第 %1 列不是十六进制数字</translation>
    </message>
    <message>
        <source>shorter than its byte count</source>
        <translation>比其字节数短</translation>
    </message>
    <message>
        <source>longer than its byte count</source>
        <translation>比其字节数长</translation>
    </message>
    <message>
        <source>checksum mismatch</source>
        <translation>校验和不符</translation>
    </message>
    <message>
        <source>an extended address record holds 2 bytes, not %1</source>
        <translation>扩展地址记录应为 2 个字节，而不是 %1 个</translation>
    </message>
    <message>
        <source>unknown record type %1</source>
        <translation>未知的记录类型 %1</translation>
    </message>
    <message>
        <source>address %1 is below the flash</source>
        <translation>地址 %1 低于 Flash</translation>
    </message>
    <message>
        <source>data up to %1 does not fit the image</source>
        <translation>到 %1 为止的数据超出映像</translation>
    </message>
    <message>
        <source>not a regular file</source>
        <translation>不是普通文件</translation>
    </message>
    <message>
        <source>larger than %1 MiB</source>
        <translation>大于 %1 MiB</translation>
    </message>
    <message>
        <source>%1 (read-only file)</source>
        <translation>%1（只读文件）</translation>
    </message>
    <message>
        <source>permission denied (%1)</source>
        <translation>权限不够（%1）</translation>
    </message>
    <message>
        <source>permission denied (%1); the device belongs to group "%2": add your user to it and log in again</source>
        <translation>权限不够（%1）；该设备属于用户组“%2”：请把您的用户加入该组并重新登录</translation>
    </message>
    <message>
        <source>device busy: another program holds %1</source>
        <translation>设备忙：另一个程序占用了 %1</translation>
    </message>
    <message>
        <source>no such device: %1</source>
        <translation>没有这个设备：%1</translation>
    </message>
    <message>
        <source>not a serial device: %1</source>
        <translation>不是串口设备：%1</translation>
    </message>
</context>
<context>
    <name>messages</name>
    <message>
        <source>无法打开文件</source>
        <translation>无法打开文件</translation>
    </message>
    <message>
        <source>文件长度为0 </source>
        <translation>文件长度为0 </translation>
    </message>
    <message>
        <source>文件格式错误</source>
        <translation>文件格式错误</translation>
    </message>
    <message>
        <source>HEX文件错误</source>
        <translation>HEX文件错误</translation>
    </message>
    <message>
        <source>文件大小不匹配</source>
        <translation>文件大小不匹配</translation>
    </message>
    <message>
        <source>文件不能打开!</source>
        <translation>文件不能打开!</translation>
    </message>
    <message>
        <source>文件写入失败!</source>
        <translation>文件写入失败!</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>请选择COM口</source>
        <translation>请选择COM口</translation>
    </message>
    <message>
        <source>请选择波特率</source>
        <translation>请选择波特率</translation>
    </message>
    <message>
        <source>打开COM失败!</source>
        <translation>打开COM失败!</translation>
    </message>
    <message>
        <source>Enter an integer.</source>
        <translation>Enter an integer.</translation>
    </message>
</context>
<context>
    <name>operations</name>
    <message>
        <source>开始连接 ... %d ，</source>
        <translation>开始连接 ... %d ，</translation>
    </message>
    <message>
        <source>成功</source>
        <translation>成功</translation>
    </message>
    <message>
        <source>连接失败</source>
        <translation>连接失败</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>BootLoader版本：%d.%d</source>
        <translation>BootLoader版本：%d.%d</translation>
    </message>
    <message>
        <source>芯片读保护</source>
        <translation>芯片读保护</translation>
    </message>
    <message>
        <source>芯片ID：%04X</source>
        <translation>芯片ID：%04X</translation>
    </message>
    <message>
        <source>完成</source>
        <translation>完成</translation>
    </message>
    <message>
        <source>失败</source>
        <translation>失败</translation>
    </message>
    <message>
        <source>擦除 ... </source>
        <translation>擦除 ... </translation>
    </message>
    <message>
        <source>烧录Flash ... </source>
        <translation>烧录Flash ... </translation>
    </message>
    <message>
        <source>烧录Options ... </source>
        <translation>烧录Options ... </translation>
    </message>
    <message>
        <source>读FLASH ... </source>
        <translation>读FLASH ... </translation>
    </message>
    <message>
        <source>运行失败</source>
        <translation>运行失败</translation>
    </message>
    <message>
        <source>地址%08X烧录错误：%02X(Write) -- %02X(Read) </source>
        <translation>地址%08X烧录错误：%02X(Write) -- %02X(Read) </translation>
    </message>
    <message>
        <source>请先导入烧录文件</source>
        <translation>请先导入烧录文件</translation>
    </message>
    <message>
        <source>芯片写保护，不能单独编程FALSH</source>
        <translation>芯片写保护，不能单独编程FALSH</translation>
    </message>
    <message>
        <source>此芯片的Options格式（%s）与选项对话框不同，不能在此编程Options</source>
        <translation>此芯片的Options格式（%s）与选项对话框不同，不能在此编程Options</translation>
    </message>
    <message>
        <source>创建线程失败!</source>
        <translation>创建线程失败!</translation>
    </message>
    <message>
        <source>读保护级别2将永久锁定芯片，之后不能再读写Flash和Options。确定要继续吗？</source>
        <translation>读保护级别2将永久锁定芯片，之后不能再读写Flash和Options。确定要继续吗？</translation>
    </message>
    <message>
        <source>%s 已经存在，要替换它吗？</source>
        <translation>%s 已经存在，要替换它吗？</translation>
    </message>
    <message>
        <source>文件覆盖询问</source>
        <translation>文件覆盖询问</translation>
    </message>
</context>
<context>
    <name>report</name>
    <message>
        <source>硬件</source>
        <translation>硬件</translation>
    </message>
    <message>
        <source>软件</source>
        <translation>软件</translation>
    </message>
    <message>
        <source>VDDA 监控：        </source>
        <translation>VDDA 监控：        </translation>
    </message>
    <message>
        <source>BOOT 配置：       </source>
        <translation>BOOT 配置：       </translation>
    </message>
    <message>
        <source>STANDBY 复位：</source>
        <translation>STANDBY 复位：</translation>
    </message>
    <message>
        <source>STOP 复位：       </source>
        <translation>STOP 复位：       </translation>
    </message>
    <message>
        <source>看门狗：               </source>
        <translation>看门狗：               </translation>
    </message>
    <message>
        <source>读保护级别：          </source>
        <translation>读保护级别：          </translation>
    </message>
    <message>
        <source>用户数据1：            </source>
        <translation>用户数据1：            </translation>
    </message>
    <message>
        <source>用户数据2：            </source>
        <translation>用户数据2：            </translation>
    </message>
    <message>
        <source>扇区</source>
        <translation>扇区</translation>
    </message>
    <message>
        <source>写保护：	</source>
        <translation>写保护：	</translation>
    </message>
</context>
<context>
    <name>reset modes</name>
    <message>
        <source>不使用DTR\RTS控制</source>
        <translation>不使用DTR\RTS控制</translation>
    </message>
    <message>
        <source>DTR低电平复位，不使用RTS</source>
        <translation>DTR低电平复位，不使用RTS</translation>
    </message>
    <message>
        <source>DTR低电平复位，RTS低电平进Bootloader</source>
        <translation>DTR低电平复位，RTS低电平进Bootloader</translation>
    </message>
    <message>
        <source>DTR低电平复位，RTS高电平进Bootloader</source>
        <translation>DTR低电平复位，RTS高电平进Bootloader</translation>
    </message>
    <message>
        <source>DTR高电平复位，不使用RTS</source>
        <translation>DTR高电平复位，不使用RTS</translation>
    </message>
    <message>
        <source>DTR高电平复位，RTS低电平进Bootloader</source>
        <translation>DTR高电平复位，RTS低电平进Bootloader</translation>
    </message>
    <message>
        <source>DTR高电平复位，RTS高电平进Bootloader</source>
        <translation>DTR高电平复位，RTS高电平进Bootloader</translation>
    </message>
    <message>
        <source>RTS低电平复位，不使用DTR</source>
        <translation>RTS低电平复位，不使用DTR</translation>
    </message>
    <message>
        <source>RTS低电平复位，DTR低电平进Bootloader</source>
        <translation>RTS低电平复位，DTR低电平进Bootloader</translation>
    </message>
    <message>
        <source>RTS低电平复位，DTR高电平进Bootloader</source>
        <translation>RTS低电平复位，DTR高电平进Bootloader</translation>
    </message>
    <message>
        <source>RTS高电平复位，不使用DTR</source>
        <translation>RTS高电平复位，不使用DTR</translation>
    </message>
    <message>
        <source>RTS高电平复位，DTR低电平进Bootloader</source>
        <translation>RTS高电平复位，DTR低电平进Bootloader</translation>
    </message>
    <message>
        <source>RTS高电平复位，DTR高电平进Bootloader</source>
        <translation>RTS高电平复位，DTR高电平进Bootloader</translation>
    </message>
</context>
<context>
    <name>system errors</name>
    <message>
        <source>Operation not permitted</source>
        <translation>不允许的操作</translation>
    </message>
    <message>
        <source>No such file or directory</source>
        <translation>没有那个文件或目录</translation>
    </message>
    <message>
        <source>Input/output error</source>
        <translation>输入/输出错误</translation>
    </message>
    <message>
        <source>No such device or address</source>
        <translation>没有那个设备或地址</translation>
    </message>
    <message>
        <source>Permission denied</source>
        <translation>权限不够</translation>
    </message>
    <message>
        <source>Device or resource busy</source>
        <translation>设备或资源忙</translation>
    </message>
    <message>
        <source>File exists</source>
        <translation>文件已存在</translation>
    </message>
    <message>
        <source>No such device</source>
        <translation>没有那个设备</translation>
    </message>
    <message>
        <source>Not a directory</source>
        <translation>不是目录</translation>
    </message>
    <message>
        <source>Is a directory</source>
        <translation>是一个目录</translation>
    </message>
    <message>
        <source>Invalid argument</source>
        <translation>无效的参数</translation>
    </message>
    <message>
        <source>Too many open files in system</source>
        <translation>系统中打开的文件过多</translation>
    </message>
    <message>
        <source>Too many open files</source>
        <translation>打开的文件过多</translation>
    </message>
    <message>
        <source>Text file busy</source>
        <translation>文本文件忙</translation>
    </message>
    <message>
        <source>File too large</source>
        <translation>文件过大</translation>
    </message>
    <message>
        <source>No space left on device</source>
        <translation>设备上没有空间</translation>
    </message>
    <message>
        <source>Read-only file system</source>
        <translation>只读文件系统</translation>
    </message>
    <message>
        <source>File name too long</source>
        <translation>文件名过长</translation>
    </message>
    <message>
        <source>Too many levels of symbolic links</source>
        <translation>符号连接的层数过多</translation>
    </message>
    <message>
        <source>Resource temporarily unavailable</source>
        <translation>资源暂时不可用</translation>
    </message>
    <message>
        <source>Disk quota exceeded</source>
        <translation>超出磁盘限额</translation>
    </message>
    <message>
        <source>Cannot allocate memory</source>
        <translation>无法分配内存</translation>
    </message>
    <message>
        <source>Interrupted system call</source>
        <translation>被中断的系统调用</translation>
    </message>
</context>
<context>
    <name>RecordTable</name>
    <message>
        <source>时间</source>
        <translation>时间</translation>
    </message>
    <message>
        <source>串口</source>
        <translation>串口</translation>
    </message>
    <message>
        <source>序列号</source>
        <translation>序列号</translation>
    </message>
    <message>
        <source>结果</source>
        <translation>结果</translation>
    </message>
    <message>
        <source>原因</source>
        <translation>原因</translation>
    </message>
</context>
</TS>
